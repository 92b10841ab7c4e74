// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Module loader: dlopen/dlsym/dlclose behind module handles, and the file names of the
// executable and of loaded modules.
#include "dormivo/Loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "Runtime/WideString.h"
#include "dormivo/DeviceRoot.h"
#include "dormivo/Kernel.h"

namespace {

struct ModuleObject : Platform::Object {
    static constexpr Type kType = Type::Module;
    explicit ModuleObject(void* dl) : Object(kType), Dl(dl) {}
    // Unloaded when the last reference goes, so a lookup still in flight on another thread
    // never touches an unloaded module.
    ~ModuleObject() override { ::dlclose(Dl); }
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;

    void* const Dl;
};

bool HasSeparator(std::u16string_view name) {
    return name.find(u'\\') != std::u16string_view::npos || name.find(u'/') != std::u16string_view::npos;
}

// "/work/x/dormivo-host" -> "\work\x\dormivo-host".
std::u16string HostToDeviceForm(const std::string& hostPath) {
    std::u16string out = Utf8ToWide(hostPath);
    for (WCHAR& c : out) {
        if (c == u'/') c = u'\\';
    }
    return out;
}

// A module under the device root is named by its device path ("\Windows\x.dll"), by which
// it can be loaded again; anything else by its host path in the device's form.
std::u16string ModuleDevicePath(const std::string& hostPath) {
    const std::string root = GetDeviceRootPath();
    if (!root.empty() && root != "/" && hostPath.size() > root.size() && hostPath.compare(0, root.size(), root) == 0 &&
        hostPath[root.size()] == '/') {
        return HostToDeviceForm(hostPath.substr(root.size()));
    }
    return HostToDeviceForm(hostPath);
}

bool ExecutablePath(std::string& out) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            out = buffer;
            return true;
        }
        if (buffer.size() >= (1u << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
}

const link_map* LinkMapOf(void* dl) {
    link_map* map = nullptr;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    return map;
}

// The file of a module given by its handle, or by the load address that the entry glue
// hands to a module's DllMain.
bool ModuleHostPath(HMODULE hModule, std::string& out) {
    if (const std::shared_ptr<ModuleObject> module = Platform::Lookup<ModuleObject>(hModule)) {
        const link_map* map = LinkMapOf(module->Dl);
        if (map == nullptr || map->l_name == nullptr) return false;
        if (map->l_name[0] == 0) return ExecutablePath(out);
        out = map->l_name;
        return true;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(hModule), &info) == 0 || info.dli_fbase != static_cast<void*>(hModule) ||
        info.dli_fname == nullptr) {
        return false;
    }
    if (info.dli_fname[0] == 0) return ExecutablePath(out);
    out = info.dli_fname;
    return true;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    Platform::EntryGuard guard(Platform::FaultPoint::LoadLibraryW);
    if (guard.Faulted()) return nullptr;
    if (lpLibFileName == nullptr || lpLibFileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string_view name(lpLibFileName);
    const std::u16string devicePath = HasSeparator(name) ? std::u16string(name) : u"\\Windows\\" + std::u16string(name);
    std::string hostPath;
    if (DevicePathToHostPath(devicePath.c_str(), hostPath) != ERROR_SUCCESS) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // An absolute path: dlopen searches no library path for it.
    void* dl = ::dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::shared_ptr<ModuleObject> module;
    try {
        module = std::make_shared<ModuleObject>(dl);
    } catch (...) {
        ::dlclose(dl);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return static_cast<HMODULE>(Platform::InsertHandle(std::move(module)));
}

FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
    Platform::EntryGuard guard(Platform::FaultPoint::GetProcAddressW);
    if (guard.Faulted()) return nullptr;
    const std::shared_ptr<ModuleObject> module = Platform::Lookup<ModuleObject>(hModule);
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Entries are looked up by name only; a value below 0x10000 would be an ordinal.
    if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000 || lpProcName[0] == 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    const std::string name = WideToUtf8(lpProcName);
    void* symbol = ::dlsym(module->Dl, name.c_str());
    // dlsym also searches the module's dependencies; an entry of the module is its own.
    if (symbol != nullptr) {
        Dl_info info{};
        link_map* owner = nullptr;
        if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 ||
            owner != LinkMapOf(module->Dl)) {
            symbol = nullptr;
        }
    }
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    Platform::EntryGuard guard(Platform::FaultPoint::FreeLibrary,
                               Platform::EntryGuard::Cancel::KeepPending);  // a release: never a landing place
    if (guard.Faulted()) return FALSE;
    if (!Platform::Remove<ModuleObject>(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    Platform::EntryGuard guard(Platform::FaultPoint::GetModuleFileNameW);
    if (guard.Faulted()) return 0;
    if (lpFilename == nullptr && nSize > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string path;
    if (hModule == nullptr) {
        if (!Platform::ExecutableDevicePath(path)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
    } else {
        std::string host;
        if (!ModuleHostPath(hModule, host)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = ModuleDevicePath(host);
    }
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < nSize) {
        path.copy(lpFilename, path.size());
        lpFilename[path.size()] = 0;
        return static_cast<DWORD>(path.size());
    }
    path.copy(lpFilename, nSize - 1);
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

namespace Platform {

bool ExecutableDevicePath(std::u16string& path) {
    if (ModuleFileNameOverride(path)) return true;
    std::string host;
    if (!ExecutablePath(host)) return false;
    path = HostToDeviceForm(host);
    return true;
}

}  // namespace Platform
