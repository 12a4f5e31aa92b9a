# moxsig bridge: systemd-analyze checks the service units in its tests.
need systemd-analyze systemd
