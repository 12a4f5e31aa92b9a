# The C# binding's tests (tests/csharp): Mono's C# compiler and runtime. The binding needs only
# mscorlib; its tests also use System.dll (child processes).
need mcs mono-mcs
need mono mono-runtime
need /usr/lib/mono/4.5/mscorlib.dll libmono-corlib4.5-cil
need /usr/lib/mono/4.5/System.dll libmono-system4.0-cil
