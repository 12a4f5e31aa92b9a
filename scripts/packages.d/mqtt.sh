# moxsig bridge: the MQTT client library it is built with; the broker, its clients and openssl
# (test certificates) for its tests.
need /usr/include/mosquitto.h libmosquitto-dev
need /usr/sbin/mosquitto mosquitto
need mosquitto_sub mosquitto-clients
need openssl openssl
