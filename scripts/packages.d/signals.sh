# moxsig: toml++ reads the signal map (also in the Windows cross build); the recording tests
# read moxsig's dumps with real readers, sigrok-cli and GTKWave's vcd2fst.
need /usr/include/toml++/toml.h libtomlplusplus-dev
need sigrok-cli sigrok-cli
need vcd2fst gtkwave
