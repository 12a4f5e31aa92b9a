# The Python package as users get it: its type hints checked by mypy, and its installation with
# pip into a virtual environment, offline, with Debian's setuptools and wheel.
need /usr/lib/python3/dist-packages/mypy/__init__.py python3-mypy
need /usr/lib/python3/dist-packages/setuptools/__init__.py python3-setuptools
need /usr/lib/python3/dist-packages/wheel/__init__.py python3-wheel
need /usr/lib/python3/dist-packages/pip/__init__.py python3-pip
need /usr/share/doc/python3-venv python3-venv
