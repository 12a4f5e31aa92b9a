// A round trip through the cross-built libmosquitto and OpenSSL: connects to a broker on
// 127.0.0.1 with TLS (and a client certificate when given), subscribes to a topic, publishes a
// message there and waits until the broker hands it back.
// Usage: windows_deps_mqtt_client <port> <CA file> <certificate or -> <key or -> <topic> <message>
// Exit status: 0 the message came back (and is printed); 1 bad usage or set-up; 2 the connection
// failed or was refused; 3 no message within 30 s.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include <mosquitto.h>

namespace {

struct Run {
    std::string topic;
    std::string message;
    int connack = -1;  // the broker's answer; -1 until it comes
    bool received = false;
};

void OnConnect(mosquitto* m, void* obj, int rc) {
    Run* run = static_cast<Run*>(obj);
    run->connack = rc;
    if (rc == 0) mosquitto_subscribe(m, nullptr, run->topic.c_str(), 1);
}

// Published only once the subscription stands, so that the broker has somewhere to send it.
void OnSubscribe(mosquitto* m, void* obj, int, int, const int*) {
    Run* run = static_cast<Run*>(obj);
    mosquitto_publish(m, nullptr, run->topic.c_str(), static_cast<int>(run->message.size()),
                      run->message.data(), 1, false);
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    Run* run = static_cast<Run*>(obj);
    std::string payload(static_cast<const char*>(msg->payload),
                        static_cast<size_t>(msg->payloadlen));
    if (run->topic == msg->topic && payload == run->message) run->received = true;
}

const char* OrNull(const char* s) { return strcmp(s, "-") == 0 ? nullptr : s; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s PORT CAFILE CERT|- KEY|- TOPIC MESSAGE\n", argv[0]);
        return 1;
    }
    Run run;
    run.topic = argv[5];
    run.message = argv[6];
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, &run);
    if (!m) return 1;
    mosquitto_connect_callback_set(m, OnConnect);
    mosquitto_subscribe_callback_set(m, OnSubscribe);
    mosquitto_message_callback_set(m, OnMessage);
    int rc = mosquitto_tls_set(m, argv[2], nullptr, OrNull(argv[3]), OrNull(argv[4]), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "tls_set: %s\n", mosquitto_strerror(rc));
        return 1;
    }
    int status = 3;
    rc = mosquitto_connect(m, "127.0.0.1", atoi(argv[1]), 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "connect: %s\n", mosquitto_strerror(rc));
        status = 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status == 3 && !run.received && std::chrono::steady_clock::now() < end) {
        rc = mosquitto_loop(m, 100, 1);
        if (run.connack > 0 || (rc != MOSQ_ERR_SUCCESS && run.connack != 0)) {
            // A refused handshake ends the connection before any answer of the broker.
            fprintf(stderr, "no connection: %s (connack %d)\n", mosquitto_strerror(rc),
                    run.connack);
            status = 2;
        }
    }
    if (run.received) {
        printf("received %s\n", run.message.c_str());
        status = 0;
    } else if (status == 3) {
        fprintf(stderr, "no message within 30 s\n");
    }
    fflush(stdout);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return status;
}
