# The check that the tree follows .clang-format (tests/layers).
need clang-format clang-format
