# The Windows build's own libraries (scripts/mingw-deps.sh): OpenSSL's build runs perl and make,
# the source packages are unpacked with dpkg-source; their HTTP test fetches with curl. The cross
# compiler and Wine come with scripts/build-windows.sh; the broker and openssl with board.sh.
need make make
need perl perl
need dpkg-source dpkg-dev
need flock util-linux
need curl curl
need python3 python3
