#include "Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/RegFile.h"
#include "Platform/Registry.h"
#include "Platform/RegistryFile.h"
#include "Runtime/WideString.h"
#include "ValueData.h"

namespace RegTool {

const char kUsage[] =
    "Usage: dormivo-reg COMMAND ...\n"
    "Reads and writes the device registry (the device root is $DORMIVO_ROOT).\n"
    "\n"
    "  dormivo-reg query  KEY [-v NAME | -ve] [-s]\n"
    "      Prints the key, its values and its subkeys in registry-file syntax; with -v only\n"
    "      that value, with -s everything below the key.\n"
    "  dormivo-reg add    KEY [-v NAME | -ve] [-t TYPE] [-d DATA] [-f]\n"
    "      Creates the key (and the keys above it); with -v also sets the value. TYPE is\n"
    "      REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
    "      REG_DWORD_BIG_ENDIAN, REG_BINARY or REG_NONE. DATA is a number (decimal, or\n"
    "      hexadecimal after 0x) for REG_DWORD, REG_QWORD and REG_DWORD_BIG_ENDIAN; hex bytes\n"
    "      (\"0a1b\" or \"0a,1b\") for REG_BINARY and REG_NONE; text otherwise, with the two\n"
    "      characters \\0 between the strings of a REG_MULTI_SZ. An existing value is replaced.\n"
    "  dormivo-reg delete KEY [-v NAME | -ve] [-f]\n"
    "      Deletes the key with everything below it, or only the value.\n"
    "  dormivo-reg import FILE.reg\n"
    "      Applies a registry file: all of it, or, when any line is wrong, nothing (the error\n"
    "      names the line).\n"
    "  dormivo-reg export KEY FILE.reg [--format unicode|utf8|regedit4] [-y]\n"
    "      Writes the key and everything below it to FILE.reg (\"-\" for standard output).\n"
    "      unicode (the default): \"Windows Registry Editor Version 5.00\" in UTF-16LE with a\n"
    "      byte-order mark; utf8: the same in UTF-8; regedit4: \"REGEDIT4\". An existing file\n"
    "      is replaced only with -y.\n"
    "\n"
    "KEY is HKLM\\PATH or HKEY_LOCAL_MACHINE\\PATH (HKLM alone is the root). -ve names the\n"
    "key's default value (@ in a registry file). -f is accepted and changes nothing.\n"
    "\n"
    "Registry files: [KEY] and [-KEY] (delete), \"name\"=\"text\", \"name\"=dword:0000002a,\n"
    "\"name\"=hex:01,02, \"name\"=hex(N):... for type N, \"name\"=- (delete), @ for the default\n"
    "value; a hex list goes on after a trailing backslash; ';' starts a comment line.\n"
    "\n"
    "Exit status: 0 on success, 1 on any error (with a message on standard error).\n";

namespace {

constexpr const char* kCommands[] = {"query", "add", "delete", "import", "export"};

int Fail(const std::string& message) {
    std::fprintf(stderr, "dormivo-reg: %s\n", message.c_str());
    return 1;
}

bool EqualsNoCase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// KEY to a path below HKEY_LOCAL_MACHINE, checked and without the trailing backslash.
bool ParseKey(const std::string& key, std::u16string& path, std::string& error) {
    const std::size_t slash = key.find('\\');
    const std::string root = key.substr(0, slash);
    if (!EqualsNoCase(root, "HKLM") && !EqualsNoCase(root, "HKEY_LOCAL_MACHINE")) {
        error = "\"" + key + "\" is not a key: it must start with HKLM\\ or HKEY_LOCAL_MACHINE\\";
        return false;
    }
    const std::u16string rest = Utf8ToWide(slash == std::string::npos ? std::string() : key.substr(slash + 1));
    if (WideToUtf8(rest) != (slash == std::string::npos ? std::string() : key.substr(slash + 1))) {
        error = "\"" + key + "\" is not valid UTF-8 text";
        return false;
    }
    std::vector<std::u16string_view> parts;
    if (const RegNameProblem p = SplitRegistryPath(rest, parts); p != RegNameProblem::None) {
        error = "bad key \"" + key + "\": " + RegNameProblemText(p);
        return false;
    }
    path.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) path += u'\\';
        path += parts[i];
    }
    return true;
}

std::string KeyName(const std::u16string& path) {
    return path.empty() ? "HKEY_LOCAL_MACHINE" : "HKEY_LOCAL_MACHINE\\" + WideToUtf8(path);
}

std::size_t Depth(const std::u16string& path) {
    if (path.empty()) return 0;
    std::size_t n = 1;
    for (const char16_t c : path) n += c == u'\\';
    return n;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::string ValueLabel(const Options& o) { return o.ValueName.empty() ? "the default value" : "value \"" + o.ValueName + "\""; }

int Query(const Options& o, const std::u16string& path) {
    RegFile tree;
    if (const LONG r = RegExportKey(HKEY_LOCAL_MACHINE, path.c_str(), tree); r != ERROR_SUCCESS) {
        return Fail("cannot read " + KeyName(path) + ": " + ErrorText(r));
    }
    std::string out;
    std::string line, error;
    // A name the rules refuse (a NUL, say, stored by an older version) is an error, never
    // a listing cut short.
    for (const RegFileKey& k : tree.Keys) {
        std::vector<std::u16string_view> parts;
        if (const RegNameProblem p = SplitRegistryPath(k.Path, parts); p != RegNameProblem::None) {
            return Fail("cannot list a key below " + KeyName(path) + ": " + RegNameProblemText(p));
        }
    }
    const RegFileKey& top = tree.Keys.front();
    if (o.HasValue) {
        const std::u16string name = Utf8ToWide(o.ValueName);
        for (const RegFileValue& v : top.Values) {
            if (!SameName(v.Name, name)) continue;
            if (!FormatRegValueLine(v, RegFileFormat::Utf8, line, error)) return Fail(error);
            std::printf("[%s]\n%s\n", KeyName(top.Path).c_str(), line.c_str());
            return 0;
        }
        return Fail(ValueLabel(o) + " not found in " + KeyName(path));
    }
    const std::size_t depth = Depth(top.Path);
    for (const RegFileKey& k : tree.Keys) {
        const std::size_t d = Depth(k.Path) - depth;
        if (!o.Recursive && d > 1) continue;
        if (!out.empty()) out += "\n";
        out += '[';  // appended piecewise: GCC 12 misreads "[" + string at -O2 (-Wrestrict)
        out += KeyName(k.Path);
        out += "]\n";
        if (!o.Recursive && d == 1) continue;  // subkeys are listed, not opened
        for (const RegFileValue& v : k.Values) {
            if (!FormatRegValueLine(v, RegFileFormat::Utf8, line, error)) return Fail(error);
            out += line + "\n";
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int Add(const Options& o, const std::u16string& path) {
    if (!o.HasValue && (o.HasType || o.HasData)) return Fail("-t and -d need -v NAME or -ve");
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
    if (o.HasValue) {
        if (!ParseTypeName(o.Type, type)) {
            return Fail("unknown type \"" + o.Type + "\"; see dormivo-reg --help for the REG_* names");
        }
        std::string error;
        if (!EncodeData(type, o.Data, data, error)) return Fail(error);
    }
    if (o.HasValue) {
        // Key and value in one transaction: a value that cannot be set leaves no new key.
        const std::u16string name = Utf8ToWide(o.ValueName);
        const LONG r = RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), name.c_str(), type, data.data(),
                                       static_cast<DWORD>(data.size()));
        if (r != ERROR_SUCCESS) return Fail("cannot set " + ValueLabel(o) + " in " + KeyName(path) + ": " + ErrorText(r));
        return 0;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, &disposition);
    if (r != ERROR_SUCCESS) return Fail("cannot create " + KeyName(path) + ": " + ErrorText(r));
    RegCloseKey(key);
    return 0;
}

int Delete(const Options& o, const std::u16string& path) {
    if (!o.HasValue) {
        if (path.empty()) return Fail("HKEY_LOCAL_MACHINE itself cannot be deleted");
        const LONG r = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
        if (r != ERROR_SUCCESS) return Fail("cannot delete " + KeyName(path) + ": " + ErrorText(r));
        return 0;
    }
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key);
    if (r != ERROR_SUCCESS) return Fail("cannot open " + KeyName(path) + ": " + ErrorText(r));
    const std::u16string name = Utf8ToWide(o.ValueName);
    r = RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
    if (r == ERROR_FILE_NOT_FOUND) return Fail(ValueLabel(o) + " not found in " + KeyName(path));
    if (r != ERROR_SUCCESS) return Fail("cannot delete " + ValueLabel(o) + " in " + KeyName(path) + ": " + ErrorText(r));
    return 0;
}

int Import(const std::string& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return Fail("cannot read " + file + ": " + std::strerror(errno));
    // One copy of the file in memory, read at its size.
    std::string bytes;
    if (const std::streamoff size = in.tellg(); size > 0) {
        bytes.resize(static_cast<std::size_t>(size));
        in.seekg(0);
        in.read(bytes.data(), size);
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return Fail("cannot read " + file + ": " + std::strerror(errno));
    RegFile parsed;
    RegFileError error;
    if (!ParseRegFile(bytes, parsed, error)) {
        if (error.Line == 0) return Fail(file + ": " + error.Message + "; nothing was imported");
        return Fail(file + ":" + std::to_string(error.Line) + ": " + error.Message + "; nothing was imported");
    }
    const LONG r = RegApplyFile(parsed);
    if (r != ERROR_SUCCESS) return Fail("cannot import " + file + ": " + ErrorText(r) + "; nothing was imported");
    return 0;
}

// Writes the whole file beside its destination and renames it into place, so a failure
// never leaves half a file where a good one was.
int WriteFileWhole(const std::string& file, const std::string& bytes, bool overwrite) {
    struct stat st{};
    if (!overwrite && ::stat(file.c_str(), &st) == 0) return Fail(file + " already exists; add -y to replace it");
    std::string temp = file + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return Fail("cannot write " + file + ": " + std::strerror(errno));
    ::fchmod(fd, 0644);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return Fail("cannot write " + file + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Fail("cannot write " + file + ": " + std::strerror(err));
    }
    return 0;
}

int Export(const Options& o, const std::u16string& path, const std::string& file) {
    RegFileFormat format;
    if (o.Format == "unicode") format = RegFileFormat::Unicode;
    else if (o.Format == "utf8") format = RegFileFormat::Utf8;
    else if (o.Format == "regedit4") format = RegFileFormat::Regedit4;
    else return Fail("unknown format \"" + o.Format + "\": use unicode, utf8 or regedit4");
    RegFile tree;
    if (const LONG r = RegExportKey(HKEY_LOCAL_MACHINE, path.c_str(), tree); r != ERROR_SUCCESS) {
        return Fail("cannot read " + KeyName(path) + ": " + ErrorText(r));
    }
    std::string bytes, error;
    if (!WriteRegFile(tree, format, bytes, error)) return Fail("cannot export: " + error);
    if (file == "-") {
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
            return Fail(std::string("cannot write to standard output: ") + std::strerror(errno));
        }
        return 0;
    }
    return WriteFileWhole(file, bytes, o.Overwrite);
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    if (argc < 2) {
        error = "no command given";
        return false;
    }
    o.Command = argv[1];
    bool known = false;
    for (const char* c : kCommands) known = known || o.Command == c;
    if (!known) {
        error = "unknown command \"" + o.Command + "\"";
        return false;
    }
    const bool query = o.Command == "query", add = o.Command == "add", del = o.Command == "delete",
               exp = o.Command == "export";
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        const auto only = [&](bool allowed) {
            if (!allowed) error = a + " does not go with " + o.Command;
            return allowed;
        };
        if (a == "-v") {
            if (!only(query || add || del) || !next(o.ValueName)) return false;
            if (o.HasValue) return (error = "give -v or -ve once"), false;
            o.HasValue = true;
        } else if (a == "-ve") {
            if (!only(query || add || del)) return false;
            if (o.HasValue) return (error = "give -v or -ve once"), false;
            o.HasValue = true;
            o.ValueName.clear();
        } else if (a == "-t") {
            if (!only(add) || !next(o.Type)) return false;
            o.HasType = true;
        } else if (a == "-d") {
            if (!only(add) || !next(o.Data)) return false;
            o.HasData = true;
        } else if (a == "-f") {
            if (!only(add || del)) return false;
        } else if (a == "-s") {
            if (!only(query)) return false;
            o.Recursive = true;
        } else if (a == "-y") {
            if (!only(exp)) return false;
            o.Overwrite = true;
        } else if (a == "--format" || a.rfind("--format=", 0) == 0) {
            if (!only(exp)) return false;
            if (a == "--format") {
                if (!next(o.Format)) return false;
            } else {
                o.Format = a.substr(9);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option \"" + a + "\"";
            return false;
        } else {
            o.Arguments.push_back(a);
        }
    }
    const std::size_t wanted = exp ? 2 : 1;
    if (o.Arguments.size() != wanted) {
        static const char* const shapes[] = {"query KEY", "add KEY", "delete KEY", "import FILE.reg", "export KEY FILE.reg"};
        std::size_t which = 0;
        while (which < 5 && o.Command != kCommands[which]) ++which;
        error = std::string(o.Arguments.size() < wanted ? "missing argument" : "too many arguments") + ": dormivo-reg " +
                shapes[which];
        return false;
    }
    return true;
}

int RunCommand(const Options& o) {
    if (o.Command == "import") return Import(o.Arguments[0]);
    std::u16string path;
    std::string error;
    if (!ParseKey(o.Arguments[0], path, error)) return Fail(error);
    if (o.HasValue && WideToUtf8(Utf8ToWide(o.ValueName)) != o.ValueName) {
        return Fail("\"" + o.ValueName + "\" is not valid UTF-8 text");  // refused as a key name is
    }
    if (o.Command == "query") return Query(o, path);
    if (o.Command == "add") return Add(o, path);
    if (o.Command == "delete") return Delete(o, path);
    return Export(o, path, o.Arguments[1]);
}

}  // namespace RegTool
