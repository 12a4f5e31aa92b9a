// One HTTP request served by the cross-built, header-only cpp-httplib: listens on a free port of
// 127.0.0.1, prints "port N", answers GET /hello?name=X with "hello X" and ends once that answer
// is sent. Exit status: 0 served; 1 no port; 3 no request within 60 s.
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

int main() {
    httplib::Server server;
    std::mutex mutex;
    std::condition_variable cv;
    bool served = false;
    server.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content("hello " + req.get_param_value("name"), "text/plain");
        std::lock_guard<std::mutex> lock(mutex);
        served = true;
        cv.notify_all();
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    printf("port %d\n", port);
    fflush(stdout);
    // Stopping lets the request in progress finish: its worker is joined before listen returns.
    std::thread stopper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return served; });
        lock.unlock();
        server.stop();
    });
    server.listen_after_bind();
    stopper.join();
    return served ? 0 : 3;
}
