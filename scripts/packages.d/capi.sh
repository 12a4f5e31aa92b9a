# The C interface's suites: the header-only layer built by clang++, the MSVC-mode client of the
# Windows build (clang, lld-link, llvm-dlltool), and the Python package's tests.
need clang++ clang
need lld-link lld
need llvm-dlltool llvm
need /usr/lib/python3/dist-packages/pytest/__init__.py python3-pytest
