# The lock and named-object tests start holders in pid namespaces of their own with unshare.
need unshare util-linux
