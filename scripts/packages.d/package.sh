# The package tests (tests/package): CPack's .deb takes its Depends line from dpkg-shlibdeps, and
# the outside program is also built through pkg-config.
need dpkg-shlibdeps dpkg-dev
need pkg-config pkg-config
# lintian checks the .debs; help2man writes moxsig's manual page; file tells whether the packaged
# binaries are stripped; makensis (nsis) makes the Windows installer.
need lintian lintian
need help2man help2man
need file file
need makensis nsis
