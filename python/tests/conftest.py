# Each test process gets named objects of its own (the suite's "moxsmtest<pid>_" prefix, which
# the suite's clean-up knows), set before the package loads the library.
import os
import sys

if "MOXSM_NAME_PREFIX" not in os.environ:
    os.environ["MOXSM_NAME_PREFIX"] = "moxsmtest%d_" % os.getpid()
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
