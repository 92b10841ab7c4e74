// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/KeepAlive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "dormivo/DeviceRoot.h"
#include "dormivo/Kernel.h"
#include "dormivo/Loader.h"
#include "tools/common/Session.h"

namespace Bridge {

namespace {

constexpr char kLinkedName[] = "nembo_mp4_decoder.dll";

// mkdir for the owner only; an existing folder is fine.
bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// Writes a copy of from at to under a new name and renames it there: a module that another
// link still maps is never written over.
bool CopyInto(const std::string& from, const std::string& to, std::string& error) {
    std::ifstream in(from, std::ios::binary);
    if (!in) {
        error = "cannot read " + from + ": " + std::strerror(errno);
        return false;
    }
    const std::string temporary = to + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        if (!out) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::unlink(temporary.c_str());
            return false;
        }
    }
    ::chmod(temporary.c_str(), 0700);
    if (::rename(temporary.c_str(), to.c_str()) != 0) {
        error = "cannot place " + to + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool KeepAlive::Link(std::function<void()> onKeep, std::string& error) {
    const std::string folder = Host::ProgramFolder();
    std::string source = folder + "/" + kKeepAliveModuleFile;
#ifdef DORMIVO_INSTALLED_MODULES
    if (::access(source.c_str(), R_OK) != 0) source = folder + "/" DORMIVO_INSTALLED_MODULES "/" + kKeepAliveModuleFile;
#endif
    const std::string root = GetDeviceRootPath();
    const std::string windows = root + "/Windows";
    if (!MakeFolder(root) || !MakeFolder(windows)) {
        error = "cannot make " + windows + ": " + std::strerror(errno);
        return false;
    }
    if (!CopyInto(source, windows + "/" + kLinkedName, error)) return false;
    module_ = LoadLibraryW(u"nembo_mp4_decoder.dll");
    if (module_ == nullptr) {
        error = "cannot link " + windows + "/" + kLinkedName + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    setHandler_ = reinterpret_cast<void (*)(void (*)(void*), void*)>(
        GetProcAddressW(module_, u"DormivoBridgeSetKeepAliveHandler"));
    if (setHandler_ == nullptr) {
        error = windows + "/" + kLinkedName + " is not the bridge's decoder module";
        FreeLibrary(module_);
        module_ = nullptr;
        return false;
    }
    onKeep_ = std::move(onKeep);
    setHandler_(&KeepAlive::OnKeep, this);
    return true;
}

void KeepAlive::Unlink() {
    if (module_ == nullptr) return;
    setHandler_(nullptr, nullptr);
    FreeLibrary(module_);
    module_ = nullptr;
    setHandler_ = nullptr;
}

void KeepAlive::OnKeep(void* self) {
    auto* k = static_cast<KeepAlive*>(self);
    if (k->onKeep_) k->onKeep_();
}

}  // namespace Bridge
