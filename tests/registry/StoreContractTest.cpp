// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// What the rest of the registry relies on from its store, whatever keeps the data: key ids
// are never given twice (a deleted key's handle stays deleted), every watched write is one
// numbered entry of the change log in commit order, a reader that fell behind the log is told
// of the gap, each watched write touches the file that the notifier watches before it
// returns, and a database removed or replaced under the process is noticed once, leaves the
// keys opened in it stale and is followed by the file now there. The details of the SQLite
// files themselves are tested in StoreTest.cpp.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
#include "Platform/registry/RegistryStore.h"
#include "dormivo/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

namespace Store = Platform::RegistryStore;
using Kind = Store::Change::Kind;

std::vector<BYTE> Dword(DWORD v) {
    std::vector<BYTE> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

class StoreContract : public ::testing::Test {
  protected:
    void TearDown() override { PlatformTest::Reset(); }

    static Store::KeyInfo Create(std::u16string_view path) {
        Store::KeyInfo key;
        DWORD disposition = 0;
        EXPECT_EQ(Store::CreateKey(Store::RootKey(), path, key, disposition), ERROR_SUCCESS);
        return key;
    }
    static DWORD Set(const Store::KeyInfo& key, std::u16string_view name, const std::vector<BYTE>& data) {
        return Store::SetValue(key, name, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    }
    static DWORD Get(const Store::KeyInfo& key, std::u16string_view name, std::vector<BYTE>& data) {
        data.assign(8192, 0);
        DWORD size = static_cast<DWORD>(data.size());
        const DWORD e = Store::QueryValue(key, name, nullptr, data.data(), &size);
        data.resize(e == ERROR_SUCCESS ? size : 0);
        return e;
    }
    static std::int64_t LastSeq() {
        std::int64_t seq = -1;
        std::string notify;
        std::uint64_t generation = 0;
        EXPECT_EQ(Store::Snapshot(seq, notify, generation), ERROR_SUCCESS);
        return seq;
    }
    // Everything after `after`, read on as a notifier does; gap tells whether any read found
    // entries missing before its first.
    static std::vector<Store::Change> ReadAll(std::int64_t after, bool& gap) {
        std::vector<Store::Change> all, some;
        gap = false;
        for (;;) {
            bool g = false;
            EXPECT_EQ(Store::ReadChanges(after, some, g), ERROR_SUCCESS);
            gap = gap || g;
            if (some.empty()) return all;
            after = some.back().Seq;
            all.insert(all.end(), some.begin(), some.end());
        }
    }

    TestSupport::TempDeviceRoot root_;
};

TEST_F(StoreContract, KeyIdsAreNeverGivenTwice) {
    // The last key made is deleted each time, so an id taken from the largest one in use
    // would come back; also after the database was closed and opened again.
    struct Case {
        const char* Name;
        std::function<DWORD(const Store::KeyInfo& key)> Delete;
        bool Reopen;
    };
    const Case cases[] = {
        {"the key itself", [](const Store::KeyInfo& k) { return Store::DeleteKey(k, u""); }, false},
        {"its parent", [](const Store::KeyInfo&) { return Store::DeleteKey(Store::RootKey(), u"Ids"); }, false},
        {"by a registry file",
         [](const Store::KeyInfo&) {
             RegFile file;
             file.Keys.emplace_back();
             file.Keys[0].Path = u"Ids\\Leaf";
             file.Keys[0].Delete = true;
             return Store::ApplyFile(file);
         },
         false},
        {"then the database reopened", [](const Store::KeyInfo& k) { return Store::DeleteKey(k, u""); }, true},
    };
    std::vector<std::int64_t> seen{Store::RootKey().Id};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Store::KeyInfo old = Create(u"Ids\\Leaf");
        for (const std::int64_t id : seen) EXPECT_NE(old.Id, id);
        seen.push_back(old.Id);
        ASSERT_EQ(c.Delete(old), ERROR_SUCCESS);
        if (c.Reopen) PlatformTest::SetDeviceRoot(root_.Path());
        const Store::KeyInfo made = Create(u"Ids\\Leaf");
        EXPECT_GT(made.Id, old.Id);
        for (const std::int64_t id : seen) EXPECT_NE(made.Id, id);
        seen.push_back(made.Id);
        // The old handle names the deleted key, not the one made at its path.
        std::vector<BYTE> data;
        const DWORD stale = c.Reopen ? ERROR_INVALID_HANDLE : ERROR_KEY_DELETED;
        EXPECT_EQ(Set(old, u"V", Dword(1)), stale);
        EXPECT_EQ(Get(old, u"V", data), stale);
        Store::KeyInfo below;
        EXPECT_EQ(Store::OpenKey(old, u"", below), stale);
        ASSERT_EQ(Set(made, u"V", Dword(2)), ERROR_SUCCESS);
        ASSERT_EQ(Store::DeleteKey(Store::RootKey(), u"Ids"), ERROR_SUCCESS);
    }
}

TEST_F(StoreContract, EveryWatchedWriteIsOneNumberedChangeInCommitOrder) {
    const Store::KeyInfo key = Create(u"Log\\Here");
    const std::vector<BYTE> large(5000, 0x5A);  // too large to be copied into the log
    struct Expected {
        Kind ChangeKind;
        const char* Path;
        const char* Value;
        std::vector<BYTE> Data;
    };
    struct Case {
        const char* Name;
        std::function<DWORD()> Write;
        DWORD Result;
        std::vector<Expected> Changes;
    };
    const Case cases[] = {
        {"a value set",
         [&] { return Set(key, u"Speed", Dword(1)); },
         ERROR_SUCCESS,
         {{Kind::Set, "log\\here", "speed", Dword(1)}}},
        {"the same value in other case",
         [&] { return Set(key, u"SPEED", Dword(2)); },
         ERROR_SUCCESS,
         {{Kind::Set, "log\\here", "speed", Dword(2)}}},
        {"a large value, given as stored",
         [&] { return Set(key, u"Big", large); },
         ERROR_SUCCESS,
         {{Kind::Set, "log\\here", "big", large}}},
        {"a value deleted",
         [&] { return Store::DeleteValue(key, u"Speed"); },
         ERROR_SUCCESS,
         {{Kind::DeleteValue, "log\\here", "speed", {}}}},
        {"a missing value deleted", [&] { return Store::DeleteValue(key, u"Speed"); }, ERROR_FILE_NOT_FOUND, {}},
        {"a write that fails",
         [&] { return Set(key, std::u16string(1, u'\xD800'), Dword(3)); },
         ERROR_INVALID_PARAMETER,
         {}},
        {"a key made",
         [&] { return Create(u"Log\\Here\\Sub").Id != 0 ? ERROR_SUCCESS : ERROR_CANTWRITE; },
         ERROR_SUCCESS,
         {}},
        {"a value set below a new key",
         [&] {
             const std::vector<BYTE> d = Dword(4);
             return Store::SetKeyValue(key, u"New", u"X", REG_DWORD, d.data(), 4);
         },
         ERROR_SUCCESS,
         {{Kind::Set, "log\\here\\new", "x", Dword(4)}}},
        {"a key deleted",
         [&] { return Store::DeleteKey(key, u"New"); },
         ERROR_SUCCESS,
         {{Kind::DeleteKey, "log\\here\\new", "", {}}}},
        {"a batch rolled back",
         [&] {
             EXPECT_EQ(Store::BeginBatch(), ERROR_SUCCESS);
             EXPECT_EQ(Set(key, u"A", Dword(5)), ERROR_SUCCESS);
             return Store::EndBatch(false);
         },
         ERROR_SUCCESS,
         {}},
        {"a batch committed",
         [&] {
             EXPECT_EQ(Store::BeginBatch(), ERROR_SUCCESS);
             EXPECT_EQ(Set(key, u"A", Dword(6)), ERROR_SUCCESS);
             EXPECT_EQ(Set(key, u"B", Dword(7)), ERROR_SUCCESS);
             return Store::EndBatch(true);
         },
         ERROR_SUCCESS,
         {{Kind::Set, "log\\here", "a", Dword(6)}, {Kind::Set, "log\\here", "b", Dword(7)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::int64_t before = LastSeq();
        ASSERT_EQ(c.Write(), c.Result);
        bool gap = true;
        const std::vector<Store::Change> got = ReadAll(before, gap);
        EXPECT_FALSE(gap);
        ASSERT_EQ(got.size(), c.Changes.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Seq, before + 1 + static_cast<std::int64_t>(i));
            EXPECT_EQ(got[i].ChangeKind, c.Changes[i].ChangeKind);
            EXPECT_EQ(got[i].PathFold, c.Changes[i].Path);
            EXPECT_EQ(got[i].ValueFold, c.Changes[i].Value);
            EXPECT_EQ(got[i].HasData, c.Changes[i].ChangeKind == Kind::Set);
            EXPECT_EQ(got[i].Data, c.Changes[i].Data);
        }
        EXPECT_EQ(LastSeq(), before + static_cast<std::int64_t>(c.Changes.size()));
    }
}

TEST_F(StoreContract, AReaderThatFellBehindTheLogIsToldOfTheGap) {
    const Store::KeyInfo key = Create(u"Gap");
    ASSERT_EQ(Set(key, u"V", Dword(0)), ERROR_SUCCESS);
    const std::int64_t start = LastSeq();
    ASSERT_EQ(Set(key, u"V", Dword(1)), ERROR_SUCCESS);
    bool gap = true;
    EXPECT_EQ(ReadAll(start, gap).size(), 1u);
    EXPECT_FALSE(gap);  // behind, but nothing it needs is gone

    // Far more writes than any log keeps, in one transaction.
    RegFile burst;
    burst.Keys.emplace_back();
    burst.Keys[0].Path = u"Gap";
    for (DWORD i = 0; i < 5000; ++i) burst.Keys[0].Values.push_back(RegFileValue{u"V", false, REG_BINARY, Dword(i)});
    ASSERT_EQ(Store::ApplyFile(burst), ERROR_SUCCESS);
    const std::int64_t last = LastSeq();
    EXPECT_EQ(last, start + 5001);

    const std::vector<Store::Change> kept = ReadAll(start, gap);
    EXPECT_TRUE(gap);
    ASSERT_FALSE(kept.empty());
    EXPECT_GT(kept.front().Seq, start + 1);
    EXPECT_EQ(kept.back().Seq, last);
    EXPECT_EQ(kept.back().Data, Dword(4999));
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].Seq, kept[i - 1].Seq + 1);
    // Read on from what it got, it is behind no more.
    EXPECT_TRUE(ReadAll(kept.back().Seq - 1, gap).size() == 1 && !gap);
    EXPECT_TRUE(ReadAll(last, gap).empty() && !gap);
}

TEST_F(StoreContract, EveryWatchedWriteTouchesTheNotifyFileBeforeItReturns) {
    const Store::KeyInfo key = Create(u"Touch");
    std::int64_t seq = 0;
    std::string notify;
    std::uint64_t generation = 0;
    ASSERT_EQ(Store::Snapshot(seq, notify, generation), ERROR_SUCCESS);
    // Beside the database, whose folder the notifier also watches for its replacement.
    EXPECT_EQ(std::filesystem::path(notify).parent_path(), std::filesystem::path(root_.Path()));
    EXPECT_TRUE(std::filesystem::exists(root_.HostPath("registry.db")));
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, notify.c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);
    const auto touched = [&] {
        char buf[4096];
        bool any = false;
        while (::read(in, buf, sizeof buf) > 0) any = true;
        return any;
    };
    struct Case {
        const char* Name;
        std::function<DWORD()> Write;
    };
    const Case cases[] = {
        {"a value set", [&] { return Set(key, u"V", Dword(1)); }},
        {"a value deleted", [&] { return Store::DeleteValue(key, u"V"); }},
        {"a value set below a new key",
         [&] {
             const std::vector<BYTE> d = Dword(2);
             return Store::SetKeyValue(key, u"Sub", u"V", REG_DWORD, d.data(), 4);
         }},
        {"a key deleted", [&] { return Store::DeleteKey(key, u"Sub"); }},
        {"a registry file",
         [&] {
             RegFile file;
             file.Keys.emplace_back();
             file.Keys[0].Path = u"Touch";
             file.Keys[0].Values.push_back(RegFileValue{u"W", false, REG_BINARY, Dword(3)});
             return Store::ApplyFile(file);
         }},
        {"a batch, at its commit",
         [&] {
             EXPECT_EQ(Store::BeginBatch(), ERROR_SUCCESS);
             EXPECT_EQ(Set(key, u"V", Dword(4)), ERROR_SUCCESS);
             return Store::EndBatch(true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        touched();
        const std::int64_t before = LastSeq();
        ASSERT_EQ(c.Write(), ERROR_SUCCESS);
        EXPECT_TRUE(touched());
        EXPECT_GT(LastSeq(), before);  // and what it wrote is there to read when it wakes
    }
    ::close(in);
}

TEST_F(StoreContract, ARemovedOrReplacedDatabaseIsNoticedOnceAndTheFileNowThereFollows) {
    const std::string db = root_.HostPath("registry.db");
    const std::string copy = root_.HostPath("copy.db");
    struct Case {
        const char* Name;
        std::function<void()> Change;
        DWORD HeadSet;  // what System\State\Hardware's HeadSet reads afterwards
    };
    const Case cases[] = {
        {"removed: a new one from the default image",
         [&] {
             for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db + suffix).c_str());
         },
         0},
        {"replaced by another database", [&] { std::filesystem::rename(copy, db); }, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The other database: this one as it was with HeadSet 7, closed so that it is whole.
        const Store::KeyInfo hw = Create(u"System\\State\\Hardware");
        ASSERT_EQ(Store::SetValue(hw, u"HeadSet", REG_DWORD, Dword(7).data(), 4), ERROR_SUCCESS);
        PlatformTest::SetDeviceRoot(root_.Path());
        EXPECT_FALSE(Store::ReplacedUnderUs());  // nothing open, nothing to notice
        std::filesystem::copy_file(db, copy, std::filesystem::copy_options::overwrite_existing);

        const Store::KeyInfo open = Create(u"System\\State\\Hardware");
        ASSERT_EQ(Store::SetValue(open, u"HeadSet", REG_DWORD, Dword(1).data(), 4), ERROR_SUCCESS);
        std::int64_t seq = 0;
        std::string notify;
        std::uint64_t before = 0, after = 0;
        ASSERT_EQ(Store::Snapshot(seq, notify, before), ERROR_SUCCESS);
        EXPECT_FALSE(Store::ReplacedUnderUs());

        c.Change();
        EXPECT_TRUE(Store::ReplacedUnderUs());
        EXPECT_FALSE(Store::ReplacedUnderUs());  // once
        std::vector<BYTE> data;
        EXPECT_EQ(Get(open, u"HeadSet", data), ERROR_INVALID_HANDLE);
        EXPECT_EQ(Store::Snapshot(seq, notify, after), ERROR_SUCCESS);
        EXPECT_NE(after, before);
        Store::KeyInfo again;
        ASSERT_EQ(Store::OpenKey(Store::RootKey(), u"System\\State\\Hardware", again), ERROR_SUCCESS);
        ASSERT_EQ(Get(again, u"HeadSet", data), ERROR_SUCCESS);
        EXPECT_EQ(data, Dword(c.HeadSet));
        EXPECT_FALSE(Store::ReplacedUnderUs());
    }
}

}  // namespace
