# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Writes INPUT as a byte array into the C++ source OUTPUT (the default device image, built
# into the platform library so that a new device root needs no source tree).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from samples/device.reg at build time; do not edit.
#include \"Platform/registry/RegistryStore.h\"

namespace Platform::RegistryStore {
const unsigned char kDefaultDeviceImage[] = {
    ${bytes}0x00};
const std::size_t kDefaultDeviceImageSize = ${size};
}  // namespace Platform::RegistryStore
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
