# 32-bit x86, the platform plugins are built for, on an x86_64 Debian host
# with the :i386 packages installed. The binaries run here natively.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
set(WX_CONFIG /usr/lib/i386-linux-gnu/wx/config/gtk3-unicode-3.2
    CACHE STRING "wx-config of the target architecture")
# pkg-config must read the i386 .pc files; the x86_64 ones would link the
# wrong FFmpeg.
set(ENV{PKG_CONFIG_LIBDIR}
    /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
