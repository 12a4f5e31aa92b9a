# The package's version: the library's own (CMakeLists.txt's project version), which the tests
# check against the library this package loads.
__version__ = "1.0.0.1"
