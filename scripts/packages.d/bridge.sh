# moxsig bridge: faketime runs a bridge with its clock days off in its tests; systemd-analyze
# checks the service units.
need faketime faketime
need systemd-analyze systemd
