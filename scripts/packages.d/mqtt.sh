# moxsig bridge: the MQTT client library it is built with, and the broker and clients its tests run.
need /usr/include/mosquitto.h libmosquitto-dev
need /usr/sbin/mosquitto mosquitto
need mosquitto_sub mosquitto-clients
