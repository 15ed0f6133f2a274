# Sourced by scripts that run the board's programs: the command that runs one
# under qemu-mipsel as CMake's emulator does (cmake/toolchains), the target
# loader and C/C++ runtime from the cross packages, the sysroot's libraries
# on the guest's library path (libmosquitto's libssl is found only there).
#   "${mipsel_emulator[@]}" PROGRAM ARGS...
mipsel_emulator=(qemu-mipsel -L /usr/mipsel-linux-gnu
                 -E "LD_LIBRARY_PATH=$PWD/build/mipsel-sysroot/root/usr/lib/mipsel-linux-gnu")
