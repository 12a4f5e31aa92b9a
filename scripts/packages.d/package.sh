# The package tests (tests/package): CPack's .deb takes its Depends line from dpkg-shlibdeps, and
# the outside program is also built through pkg-config.
need dpkg-shlibdeps dpkg-dev
need pkg-config pkg-config
