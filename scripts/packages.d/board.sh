# moxsig serve: the HTTP library it is built with, and the browser its page is tested in.
need /usr/include/httplib.h libcpp-httplib-dev
need /usr/bin/chromium chromium
