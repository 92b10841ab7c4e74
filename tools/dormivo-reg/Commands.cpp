// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/registry/RegFile.h"
#include "Platform/registry/RegistryFile.h"
#include "Runtime/WideString.h"
#include "ValueData.h"
#include "dormivo/DeviceRoot.h"
#include "dormivo/Ownership.h"
#include "dormivo/Registry.h"
#include "tools/common/CommandLine.h"
#include "tools/common/ToolSupport.h"

namespace RegTool {

const char kUsage[] =
    "Usage: dormivo-reg COMMAND ...\n"
    "\n"
    "Reads and writes the device registry (the device root is $DORMIVO_ROOT).\n"
    "\n"
    "  dormivo-reg query  KEY [-v NAME | -ve] [-s]\n"
    "      Prints the key, its values and its subkeys in registry-file syntax; with\n"
    "      -v only that value, with -s everything below the key.\n"
    "  dormivo-reg add    KEY [-v NAME | -ve] [-t TYPE] [-d DATA] [-f]\n"
    "      Creates the key (and the keys above it); with -v also sets the value.\n"
    "      TYPE is REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD,\n"
    "      REG_QWORD, REG_DWORD_BIG_ENDIAN, REG_BINARY or REG_NONE. DATA is a number\n"
    "      (decimal, or hexadecimal after 0x) for REG_DWORD, REG_QWORD and\n"
    "      REG_DWORD_BIG_ENDIAN; hex bytes for REG_BINARY and REG_NONE, each of one\n"
    "      or two digits between commas or blanks (\"1,2,ff\", \"0a 1b\") or all in\n"
    "      one run (\"0a1bff\"); text otherwise, with the two characters \\0 between\n"
    "      the strings of a REG_MULTI_SZ. An existing value is replaced.\n"
    "  dormivo-reg delete KEY [-v NAME | -ve] [-f]\n"
    "      Deletes the key with everything below it, or only the value.\n"
    "  dormivo-reg import FILE.reg\n"
    "      Applies a registry file: all of it, or, when any line is wrong, nothing\n"
    "      (the error names the line).\n"
    "  dormivo-reg export KEY FILE.reg [--format unicode|utf8|regedit4] [-y]\n"
    "      Writes the key and everything below it to FILE.reg (\"-\" for standard\n"
    "      output). unicode (the default): \"Windows Registry Editor Version 5.00\" in\n"
    "      UTF-16LE with a byte-order mark; utf8: the same in UTF-8; regedit4:\n"
    "      \"REGEDIT4\". An existing file is replaced only with -y, and keeps its\n"
    "      mode; a new file gets the mode the umask allows. A link is followed to\n"
    "      its file; a FIFO or a character device (/dev/stdout) takes the export as\n"
    "      a stream; anything else that is not a regular file is never replaced.\n"
    "  dormivo-reg -h | --help | --version\n"
    "\n"
    "KEY is HKLM\\PATH or HKEY_LOCAL_MACHINE\\PATH (HKLM alone is the root). -ve names\n"
    "the key's default value (@ in a registry file). -f is accepted and changes\n"
    "nothing. The word after -v, -t, -d or --format is its argument, whatever it is;\n"
    "-- ends the options.\n"
    "\n"
    "Registry files: [KEY] and [-KEY] (delete), \"name\"=\"text\",\n"
    "\"name\"=dword:0000002a, \"name\"=hex:01,02, \"name\"=hex(N):... for type N,\n"
    "\"name\"=- (delete), @ for the default value; a hex list goes on after a trailing\n"
    "backslash; ';' starts a comment line.\n"
    "\n"
    "Exit status: 0 done, 1 failed (with a message on standard error), 2 a bad\n"
    "command line.\n";

namespace {

constexpr const char kProgram[] = "dormivo-reg";
constexpr const char* kCommands[] = {"query", "add", "delete", "import", "export"};

int Fail(const std::string& message) { return ToolSupport::Fail(kProgram, message); }

// Outside text (a key, a value name, a file name) as messages show it.
std::string Shown(const std::string& text) { return ToolSupport::Shown(text); }
std::string ShownPath(const std::string& path) { return ToolSupport::Shown(path, ToolSupport::kPathChars); }

// A registry error in words; an error of the database itself names its file.
std::string Problem(LONG code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_ACCESS_DENIED:
        case ERROR_CANTOPEN:
        case ERROR_CANTREAD:
        case ERROR_CANTWRITE:
        case ERROR_BADDB:
        case ERROR_DISK_FULL:
        case ERROR_BUSY:
        case ERROR_REGISTRY_CORRUPT: break;
        default: return ErrorText(code);
    }
    if (const std::string refusal = GetDeviceRootRefusal(); !refusal.empty()) {
        return ErrorText(code) + ": " + refusal;
    }
    const std::string root = GetDeviceRootPath();
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return ErrorText(code) + ": the device root " + ShownPath(root) + " is not a folder (see DORMIVO_ROOT)";
    }
    const std::string db = root + "/registry.db";
    if (code == ERROR_ACCESS_DENIED && ::access(db.c_str(), F_OK) == 0 && ::access(db.c_str(), W_OK) != 0) {
        return ErrorText(code) + ": " + ShownPath(db) + " is read-only";
    }
    return ErrorText(code) + " (" + ShownPath(db) + ")";
}

// KEY to a path below HKEY_LOCAL_MACHINE, checked and without the trailing backslash.
bool ParseKey(const std::string& key, std::u16string& path, std::string& error) {
    const std::size_t slash = key.find('\\');
    const std::string root = key.substr(0, slash);
    if (!EqualsIgnoreCase(root, "HKLM") && !EqualsIgnoreCase(root, "HKEY_LOCAL_MACHINE")) {
        error = "\"" + Shown(key) + "\" is not a key: it must start with HKLM\\ or HKEY_LOCAL_MACHINE\\";
        return false;
    }
    const std::u16string rest = Utf8ToWide(slash == std::string::npos ? std::string() : key.substr(slash + 1));
    if (WideToUtf8(rest) != (slash == std::string::npos ? std::string() : key.substr(slash + 1))) {
        error = "\"" + Shown(key) + "\" is not valid UTF-8 text";
        return false;
    }
    std::vector<std::u16string_view> parts;
    if (const RegNameProblem p = SplitRegistryPath(rest, parts); p != RegNameProblem::None) {
        error = "bad key \"" + Shown(key) + "\": " + RegNameProblemText(p);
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

// The key as messages name it.
std::string KeyLabel(const std::u16string& path) { return Shown(KeyName(path)); }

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

std::string ValueLabel(const Options& o) {
    return o.ValueName.empty() ? "the default value" : "value \"" + Shown(o.ValueName) + "\"";
}

int Query(const Options& o, const std::u16string& path) {
    RegFile tree;
    if (const LONG r = RegExportKey(HKEY_LOCAL_MACHINE, path.c_str(), tree); r != ERROR_SUCCESS) {
        return Fail("cannot read " + KeyLabel(path) + ": " + Problem(r));
    }
    std::string out;
    std::string line, error;
    // A name the rules refuse (a NUL, say, stored by an older version) is an error, never
    // a listing cut short.
    for (const RegFileKey& k : tree.Keys) {
        std::vector<std::u16string_view> parts;
        if (const RegNameProblem p = SplitRegistryPath(k.Path, parts); p != RegNameProblem::None) {
            return Fail("cannot list a key below " + KeyLabel(path) + ": " + RegNameProblemText(p));
        }
    }
    const RegFileKey& top = tree.Keys.front();
    if (o.HasValue) {
        const std::u16string name = Utf8ToWide(o.ValueName);
        for (const RegFileValue& v : top.Values) {
            if (!SameName(v.Name, name)) continue;
            if (!FormatRegValueLine(v, RegFileFormat::Utf8, line, error)) return Fail(error);
            std::string out = "[";  // piecewise, as below
            out += KeyName(top.Path);
            out += "]\n" + line + "\n";
            return ToolSupport::Print(kProgram, out) ? 0 : 1;
        }
        return Fail(ValueLabel(o) + " not found in " + KeyLabel(path));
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
    return ToolSupport::Print(kProgram, out) ? 0 : 1;
}

int Add(const Options& o, const std::u16string& path) {
    if (!o.HasValue && (o.HasType || o.HasData)) return Fail("-t and -d need -v NAME or -ve");
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
    if (o.HasValue) {
        if (!ParseTypeName(o.Type, type)) {
            return Fail("unknown type \"" + Shown(o.Type) + "\"; see dormivo-reg --help for the REG_* names");
        }
        std::string error;
        if (!EncodeData(type, o.Data, data, error)) return Fail(error);
    }
    if (o.HasValue) {
        // Key and value in one transaction: a value that cannot be set leaves no new key.
        const std::u16string name = Utf8ToWide(o.ValueName);
        // A name the registry cannot hold is refused with its reason, before anything is written.
        if (const RegNameProblem p = CheckRegistryValueName(name); p != RegNameProblem::None) {
            return Fail("cannot set " + ValueLabel(o) + " in " + KeyLabel(path) + ": " + RegNameProblemText(p));
        }
        const LONG r = RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), name.c_str(), type, data.data(),
                                       static_cast<DWORD>(data.size()));
        if (r != ERROR_SUCCESS)
            return Fail("cannot set " + ValueLabel(o) + " in " + KeyLabel(path) + ": " + Problem(r));
        return 0;
    }
    Platform::UniqueKey key;
    DWORD disposition = 0;
    const LONG r =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, key.Put(), &disposition);
    if (r != ERROR_SUCCESS) return Fail("cannot create " + KeyLabel(path) + ": " + Problem(r));
    return 0;
}

int Delete(const Options& o, const std::u16string& path) {
    if (!o.HasValue) {
        if (path.empty()) return Fail("HKEY_LOCAL_MACHINE itself cannot be deleted");
        const LONG r = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
        if (r != ERROR_SUCCESS) return Fail("cannot delete " + KeyLabel(path) + ": " + Problem(r));
        return 0;
    }
    Platform::UniqueKey key;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, key.Put());
    if (r != ERROR_SUCCESS) return Fail("cannot open " + KeyLabel(path) + ": " + Problem(r));
    const std::u16string name = Utf8ToWide(o.ValueName);
    r = RegDeleteValueW(key.Get(), name.c_str());
    key.Reset();
    if (r == ERROR_FILE_NOT_FOUND) return Fail(ValueLabel(o) + " not found in " + KeyLabel(path));
    if (r != ERROR_SUCCESS) return Fail("cannot delete " + ValueLabel(o) + " in " + KeyLabel(path) + ": " + Problem(r));
    return 0;
}

int Import(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return Fail(ShownPath(file) + " is a folder, not a registry file; nothing was imported");
    }
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return Fail("cannot read " + ShownPath(file) + ": " + std::strerror(errno));
    // One copy of the file in memory, read at its size.
    std::string bytes;
    if (const std::streamoff size = in.tellg(); size > 0) {
        bytes.resize(static_cast<std::size_t>(size));
        in.seekg(0);
        in.read(bytes.data(), size);
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return Fail("cannot read " + ShownPath(file) + ": " + std::strerror(errno));
    RegFile parsed;
    RegFileError error;
    if (!ParseRegFile(bytes, parsed, error)) {
        if (error.Line == 0) return Fail(ShownPath(file) + ": " + error.Message + "; nothing was imported");
        return Fail(ShownPath(file) + ":" + std::to_string(error.Line) + ": " + error.Message +
                    "; nothing was imported");
    }
    const LONG r = RegApplyFile(parsed);
    if (r != ERROR_SUCCESS)
        return Fail("cannot import " + ShownPath(file) + ": " + Problem(r) + "; nothing was imported");
    return 0;
}

// Writes bytes to an open descriptor to their end; 0 or the errno of the failure.
int WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A FIFO or a character device (/dev/stdout, a terminal, a pipe) takes the bytes as a stream:
// nothing is replaced. A FIFO that no one reads is refused at once, not waited for.
int WriteStream(const std::string& file, const std::string& bytes, bool fifo) {
    const std::string shown = ShownPath(file);
    Platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0)));
    if (!fd) {
        if (fifo && errno == ENXIO) return Fail("cannot write " + shown + ": it is a FIFO that no program reads");
        return Fail("cannot write " + shown + ": " + std::strerror(errno));
    }
    if (fifo) ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    const int err = WriteAll(fd.Get(), bytes);
    const int closed = fd.Close() ? 0 : errno;
    if (err != 0 || closed != 0) return Fail("cannot write " + shown + ": " + std::strerror(err != 0 ? err : closed));
    return 0;
}

// Writes the export to FILE. A regular file (or the one a symbolic link names) is written
// whole beside itself and renamed into place, so a failure never leaves half a file where a
// good one was; it keeps its mode, and a new file gets the mode the umask allows (0666 less
// the umask). A FIFO or a character device is written as a stream. Anything else (a folder,
// a block device, a socket, a link to nothing) is never replaced.
int WriteFileWhole(const std::string& file, const std::string& bytes, bool overwrite) {
    const std::string shown = ShownPath(file);
    struct stat link {};
    const bool named = ::lstat(file.c_str(), &link) == 0;
    struct stat st {};
    const bool exists = named && ::stat(file.c_str(), &st) == 0;
    if (named && !exists) return Fail("cannot write " + shown + ": it is a symbolic link to nothing");
    if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return WriteStream(file, bytes, S_ISFIFO(st.st_mode));
    if (exists && S_ISDIR(st.st_mode)) return Fail("cannot write " + shown + ": it is a folder");
    if (exists && !S_ISREG(st.st_mode)) return Fail("cannot write " + shown + ": it is not a regular file");
    if (exists && !overwrite) return Fail(shown + " already exists; add -y to replace it");
    // The file itself, not a link to it, is replaced: the link stays and names the new file.
    std::string target = file;
    if (exists && S_ISLNK(link.st_mode)) {
        char* real = ::realpath(file.c_str(), nullptr);
        if (real == nullptr) return Fail("cannot write " + shown + ": " + std::strerror(errno));
        target = real;
        std::free(real);
    }
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    std::string temp = target + ".XXXXXX";
    Platform::UniqueFd fd(::mkstemp(temp.data()));
    if (!fd) return Fail("cannot write " + shown + ": " + std::strerror(errno));
    const auto failed = [&](int err) {
        fd.Reset();
        ::unlink(temp.c_str());
        return Fail("cannot write " + shown + ": " + std::strerror(err));
    };
    if (::fchmod(fd.Get(), mode) != 0) return failed(errno);
    if (const int err = WriteAll(fd.Get(), bytes); err != 0) return failed(err);
    if (::fsync(fd.Get()) != 0) return failed(errno);
    if (!fd.Close() || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return Fail("cannot write " + shown + ": " + std::strerror(err));
    }
    return 0;
}

int Export(const Options& o, const std::u16string& path, const std::string& file) {
    RegFileFormat format;
    if (o.Format == "unicode")
        format = RegFileFormat::Unicode;
    else if (o.Format == "utf8")
        format = RegFileFormat::Utf8;
    else if (o.Format == "regedit4")
        format = RegFileFormat::Regedit4;
    else
        return Fail("unknown format \"" + Shown(o.Format) + "\": use unicode, utf8 or regedit4");
    RegFile tree;
    if (const LONG r = RegExportKey(HKEY_LOCAL_MACHINE, path.c_str(), tree); r != ERROR_SUCCESS) {
        return Fail("cannot read " + KeyLabel(path) + ": " + Problem(r));
    }
    std::string bytes, error;
    if (!WriteRegFile(tree, format, bytes, error)) return Fail("cannot export: " + error);
    if (file == "-") return ToolSupport::Print(kProgram, bytes) ? 0 : 1;
    return WriteFileWhole(file, bytes, o.Overwrite);
}

// The options that take an argument: the word after one is its argument, whatever it is.
constexpr const char* kArgumentOptions[] = {"-v", "-t", "-d", "--format"};

// The arguments after the program name. "-ve" is an option of its own, which the parser would
// read as "-v e": for the commands that have it, where it stands as an option (not as another
// option's argument, not after "--"), it is passed on as "--ve".
std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> args;
    const std::string command = argc > 1 ? argv[1] : "";
    const bool valueCommand = command == "query" || command == "add" || command == "delete";
    bool argumentNext = false, optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (argumentNext) {
            argumentNext = false;
        } else if (!optionsEnded) {
            if (a == "--")
                optionsEnded = true;
            else if (a == "-ve" && valueCommand)
                a = "--ve";
            for (const char* o : kArgumentOptions) argumentNext = argumentNext || a == o;
        }
        args.push_back(std::move(a));
    }
    return args;
}

}  // namespace

std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
    const std::vector<std::string> args = Arguments(argc, argv);
    const auto bad = [](const std::string& message) { return ToolSupport::BadCommandLine(kProgram, message); };
    if (args.empty()) return bad("no command given");
    if (args[0].empty() || args[0][0] != '-') {
        bool known = false;
        for (const char* c : kCommands) known = known || args[0] == c;
        if (!known) return bad("unknown command \"" + ToolSupport::Shown(args[0]) + "\"");
    }

    CLI::App app{"", kProgram};
    ToolSupport::AddStandardFlags(app, kProgram);
    app.require_subcommand(1, 1);
    std::string key, file;
    CLI::Option* type = nullptr;
    CLI::Option* data = nullptr;
    const auto command = [&](const char* name, const char* what) {
        CLI::App* c = app.add_subcommand(name, what);
        if (std::strcmp(name, "import") != 0) c->add_option("KEY", key, "HKLM\\PATH")->required()->type_name("KEY");
        if (std::strcmp(name, "import") == 0 || std::strcmp(name, "export") == 0) {
            c->add_option("FILE", file, "the registry file")->required()->type_name("FILE");
        }
        return c;
    };
    const auto valueOptions = [&](CLI::App* c) {
        // Given twice it is refused below, in the words used for -v with -ve.
        c->add_option("-v", o.ValueName, "the value's name")
            ->type_name("NAME")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        c->add_flag("--ve")->description("the key's default value");
    };
    CLI::App* query = command("query", "prints a key");
    valueOptions(query);
    query->add_flag("-s", o.Recursive, "everything below the key");
    CLI::App* add = command("add", "creates a key, sets a value");
    valueOptions(add);
    type = add->add_option("-t", o.Type, "the value's type")->type_name("TYPE");
    data = add->add_option("-d", o.Data, "the value's data")->type_name("DATA");
    add->add_flag("-f")->description("changes nothing");
    CLI::App* del = command("delete", "deletes a key or a value");
    valueOptions(del);
    del->add_flag("-f")->description("changes nothing");
    command("import", "applies a registry file");
    CLI::App* exp = command("export", "writes a registry file");
    exp->add_option("--format", o.Format, "unicode, utf8 or regedit4")->type_name("FORMAT");
    exp->add_flag("-y", o.Overwrite, "replace an existing file");

    if (const std::optional<int> done = ToolSupport::ParseCommandLine(app, args, kProgram, kUsage)) return done;
    o.Command = app.get_subcommands().front()->get_name();
    if (o.Command == "import") {
        o.Arguments = {file};
    } else {
        o.Arguments = {key};
        if (o.Command == "export") o.Arguments.push_back(file);
    }
    if (o.Command == "query" || o.Command == "add" || o.Command == "delete") {
        // Only the subcommand that ran has its options counted.
        CLI::App* ran = app.get_subcommands().front();
        const std::size_t named = ran->get_option("-v")->count();
        const bool dflt = ran->get_option("--ve")->count() > 0;
        if (named > 1 || (named == 1 && dflt)) return bad("give -v or -ve once");
        o.HasValue = named == 1 || dflt;
        if (o.Command == "add") {
            o.HasType = type->count() > 0;
            o.HasData = data->count() > 0;
        }
    }
    return std::nullopt;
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
