// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Version resources: the version record that a program embeds with DORMIVO_VERSION_RECORD,
// found in the ELF section ".dormivo_version" of its file.
//
// The version block handed to callers is one DormivoVersionRecord. Files are read with
// bounded reads only: every offset and size of the ELF headers is checked against the file
// before use, so a truncated or garbage file is a program without a version.
#include "dormivo/Version.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Platform/ErrnoMap.h"
#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "dormivo/DeviceRoot.h"
#include "dormivo/Kernel.h"
#include "dormivo/VersionRecord.h"

namespace {

constexpr char kRecordMagic[8] = {'D', 'V', 'E', 'R', 'S', 'N', '1', '\0'};
constexpr DWORD kBlockSize = sizeof(DormivoVersionRecord);
// Far more sections than any real program has; a larger count is a damaged file.
constexpr std::uint64_t kMaxSections = 1u << 16;

class FileReader {
  public:
    explicit FileReader(int fd) : fd_(fd) {
        struct stat st {};
        size_ = (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    std::uint64_t Size() const { return size_; }
    // Reads exactly n bytes at offset, or fails when they are not all in the file.
    bool Read(std::uint64_t offset, void* out, std::size_t n) const {
        if (offset > size_ || n > size_ - offset) return false;
        char* p = static_cast<char*>(out);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

  private:
    int fd_;
    std::uint64_t size_ = 0;
};

// The fields of an ELF header and a section header that the search needs, from either class.
struct ElfLayout {
    std::uint64_t SectionOffset = 0;
    std::uint64_t SectionCount = 0;
    std::uint64_t EntrySize = 0;
    std::uint64_t NamesIndex = 0;
};

struct SectionInfo {
    std::uint32_t Name = 0;
    std::uint32_t Type = 0;
    std::uint64_t Offset = 0;
    std::uint64_t Size = 0;
};

template <typename Ehdr, typename Shdr>
bool ReadSection(const FileReader& file, const ElfLayout& layout, std::uint64_t index, SectionInfo& out) {
    if (index >= layout.SectionCount) return false;
    Shdr sh{};
    if (!file.Read(layout.SectionOffset + index * layout.EntrySize, &sh, sizeof sh)) return false;
    out.Name = sh.sh_name;
    out.Type = sh.sh_type;
    out.Offset = sh.sh_offset;
    out.Size = sh.sh_size;
    return true;
}

template <typename Ehdr, typename Shdr>
bool FindRecord(const FileReader& file, DormivoVersionRecord& record) {
    Ehdr eh{};
    if (!file.Read(0, &eh, sizeof eh)) return false;
    ElfLayout layout;
    layout.SectionOffset = eh.e_shoff;
    layout.SectionCount = eh.e_shnum;
    layout.EntrySize = eh.e_shentsize;
    layout.NamesIndex = eh.e_shstrndx;
    if (layout.SectionOffset == 0 || layout.EntrySize < sizeof(Shdr)) return false;
    // Extended numbering: the real counts stand in section 0.
    if (layout.SectionCount == 0 || layout.NamesIndex == SHN_XINDEX) {
        Shdr first{};
        if (!file.Read(layout.SectionOffset, &first, sizeof first)) return false;
        if (layout.SectionCount == 0) layout.SectionCount = first.sh_size;
        if (layout.NamesIndex == SHN_XINDEX) layout.NamesIndex = first.sh_link;
    }
    if (layout.SectionCount == 0 || layout.SectionCount > kMaxSections) return false;
    // The whole table must lie in the file (the products cannot overflow: both are bounded).
    if (layout.SectionOffset > file.Size() ||
        layout.SectionCount * layout.EntrySize > file.Size() - layout.SectionOffset) {
        return false;
    }
    SectionInfo names;
    if (!ReadSection<Ehdr, Shdr>(file, layout, layout.NamesIndex, names) || names.Type != SHT_STRTAB) return false;

    static constexpr char kWanted[] = DORMIVO_VERSION_SECTION;  // with its terminator
    for (std::uint64_t i = 1; i < layout.SectionCount; ++i) {
        SectionInfo section;
        if (!ReadSection<Ehdr, Shdr>(file, layout, i, section)) return false;
        if (section.Type == SHT_NOBITS || section.Size < sizeof(DormivoVersionRecord)) continue;
        if (section.Name > names.Size || sizeof kWanted > names.Size - section.Name) continue;
        char name[sizeof kWanted];
        if (!file.Read(names.Offset + section.Name, name, sizeof name)) continue;
        if (std::memcmp(name, kWanted, sizeof kWanted) != 0) continue;
        DormivoVersionRecord found{};
        if (!file.Read(section.Offset, &found, sizeof found)) return false;
        if (std::memcmp(found.Magic, kRecordMagic, sizeof kRecordMagic) != 0 ||
            found.FixedInfo.dwSignature != VS_FFI_SIGNATURE) {
            return false;
        }
        record = found;
        return true;
    }
    return false;
}

// Little-endian ELF files of either class; anything else has no record.
bool ReadRecordFromFile(const std::string& hostPath, DormivoVersionRecord& record, DWORD& error) {
    const Platform::UniqueFd fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        error = Platform::LastErrorFromErrno(errno, Platform::CallFamily::ModuleFile);
        return false;
    }
    const FileReader file(fd.Get());
    unsigned char ident[EI_NIDENT] = {};
    bool found = false;
    if (file.Read(0, ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0 &&
        ident[EI_DATA] == ELFDATA2LSB) {
        if (ident[EI_CLASS] == ELFCLASS64)
            found = FindRecord<Elf64_Ehdr, Elf64_Shdr>(file, record);
        else if (ident[EI_CLASS] == ELFCLASS32)
            found = FindRecord<Elf32_Ehdr, Elf32_Shdr>(file, record);
    }
    if (!found) error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return found;
}

DormivoVersionRecord RecordFromNumbers(const WORD v[4]) {
    DormivoVersionRecord record{};
    std::memcpy(record.Magic, kRecordMagic, sizeof kRecordMagic);
    VS_FIXEDFILEINFO& fixed = record.FixedInfo;
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = (static_cast<DWORD>(v[0]) << 16) | v[1];
    fixed.dwFileVersionLS = (static_cast<DWORD>(v[2]) << 16) | v[3];
    fixed.dwProductVersionMS = fixed.dwFileVersionMS;
    fixed.dwProductVersionLS = fixed.dwFileVersionLS;
    fixed.dwFileFlagsMask = 0x3F;
    fixed.dwFileOS = 0x00040004;
    fixed.dwFileType = 1;
    return record;
}

bool IsOwnExecutable(LPCWSTR path) {
    std::u16string own;
    return Platform::ExecutableDevicePath(own) && std::u16string_view(path) == own;
}

// The version record of the file a device path names; the last error tells why not.
bool LoadRecord(LPCWSTR lptstrFilename, DormivoVersionRecord& record) {
    if (lptstrFilename == nullptr || lptstrFilename[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const bool own = IsOwnExecutable(lptstrFilename);
    DWORD error = ERROR_SUCCESS;
    if (own) {
        WORD numbers[4] = {0, 0, 0, 0};
        switch (Platform::ExeVersionOverride(numbers)) {
            case 1: record = RecordFromNumbers(numbers); return true;
            case 0: SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND); return false;
            default: break;
        }
        if (ReadRecordFromFile("/proc/self/exe", record, error)) return true;
        SetLastError(error);
        return false;
    }
    std::string hostPath;
    if (const DWORD mapError = DevicePathToHostPath(lptstrFilename, hostPath); mapError != ERROR_SUCCESS) {
        SetLastError(mapError);
        return false;
    }
    if (ReadRecordFromFile(hostPath, record, error)) return true;
    SetLastError(error);
    return false;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, DWORD* lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    Platform::EntryGuard guard(Platform::FaultPoint::GetFileVersionInfoSizeW);
    if (guard.Faulted()) return 0;
    DormivoVersionRecord record{};
    return LoadRecord(lptstrFilename, record) ? kBlockSize : 0;
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, void* lpData) {
    Platform::EntryGuard guard(Platform::FaultPoint::GetFileVersionInfoW);
    if (guard.Faulted()) return FALSE;
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DormivoVersionRecord record{};
    if (!LoadRecord(lptstrFilename, record)) return FALSE;
    // A cut block would let VerQueryValueW read past the caller's buffer.
    if (dwLen < kBlockSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, &record, kBlockSize);
    return TRUE;
}

BOOL VerQueryValueW(const void* pBlock, LPCWSTR lpSubBlock, void** lplpBuffer, UINT* puLen) {
    Platform::EntryGuard guard(Platform::FaultPoint::VerQueryValueW);
    if (guard.Faulted()) return FALSE;
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lplpBuffer = nullptr;
    if (puLen != nullptr) *puLen = 0;
    if (std::u16string_view(lpSubBlock) != u"\\") {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    const auto* bytes = static_cast<const unsigned char*>(pBlock);
    DWORD signature = 0;
    std::memcpy(&signature, bytes + offsetof(DormivoVersionRecord, FixedInfo), sizeof signature);
    if (std::memcmp(bytes, kRecordMagic, sizeof kRecordMagic) != 0 || signature != VS_FFI_SIGNATURE) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *lplpBuffer = const_cast<unsigned char*>(bytes + offsetof(DormivoVersionRecord, FixedInfo));
    if (puLen != nullptr) *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}
