// Benchmarks of the store's data layer: document file, hash-table file and
// partition, and the ways a mapped file can be synchronised. Every figure is
// an operation rate (items_per_second). Files live in a private directory
// under the system's temporary directory, removed at the end.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "docstore/data/collection.h"
#include "docstore/data/hash_table.h"
#include "docstore/data/partition.h"
#include "docstore/mmap/mmap.h"

namespace {

using docstore::data::Collection;
using docstore::data::HashTable;
using docstore::data::Partition;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "docstore_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) {
    return (path_ / (name + "_" + std::to_string(counter_++))).string();
  }

 private:
  std::filesystem::path path_;
  int counter_ = 0;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

std::unique_ptr<Collection> NewCollection() {
  auto col = docstore::data::OpenCollection(Dir().File("dat"));
  if (!col) std::abort();
  return std::move(*col);
}

std::unique_ptr<HashTable> NewHashTable() {
  auto table = docstore::data::OpenHashTable(Dir().File("id"));
  if (!table) std::abort();
  return std::move(*table);
}

// A compact JSON-like text of the given length.
std::string Document(std::size_t length, char fill = 'x') {
  std::string text = "{\"v\":\"";
  text.append(length > text.size() + 2 ? length - text.size() - 2 : 0, fill);
  text += "\"}";
  return text;
}

constexpr std::size_t kDocLength = 200;

void BM_CollectionInsert(benchmark::State& state) {
  auto col = NewCollection();
  const std::string doc = Document(kDocLength);
  for (auto _ : state) {
    benchmark::DoNotOptimize(col->Insert(doc));
  }
  state.SetItemsProcessed(state.iterations());
  (void)col->Close();
}
BENCHMARK(BM_CollectionInsert)->Iterations(200000);

void BM_CollectionRead(benchmark::State& state) {
  auto col = NewCollection();
  const std::string doc = Document(kDocLength);
  std::vector<std::int64_t> positions;
  for (int i = 0; i < 50000; ++i)
    positions.push_back(*col->Insert(doc));
  std::mt19937_64 random(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(col->Read(positions[random() % positions.size()]));
  }
  state.SetItemsProcessed(state.iterations());
  (void)col->Close();
}
BENCHMARK(BM_CollectionRead);

void BM_CollectionUpdateInPlace(benchmark::State& state) {
  auto col = NewCollection();
  std::vector<std::int64_t> positions;
  for (int i = 0; i < 50000; ++i)
    positions.push_back(*col->Insert(Document(kDocLength)));
  const std::string changed = Document(kDocLength + 50, 'y');  // still fits the room
  std::mt19937_64 random(2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(col->Update(positions[random() % positions.size()], changed));
  }
  state.SetItemsProcessed(state.iterations());
  (void)col->Close();
}
BENCHMARK(BM_CollectionUpdateInPlace);

void BM_CollectionUpdateMoving(benchmark::State& state) {
  constexpr int kDocs = 100000;
  auto col = NewCollection();
  std::vector<std::int64_t> positions;
  for (int i = 0; i < kDocs; ++i)
    positions.push_back(*col->Insert(Document(kDocLength)));
  const std::string grown = Document(2 * kDocLength + 1, 'y');  // outgrows the room
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(col->Update(positions[next++], grown));
  }
  state.SetItemsProcessed(state.iterations());
  (void)col->Close();
}
BENCHMARK(BM_CollectionUpdateMoving)->Iterations(100000);

void BM_HashTablePut(benchmark::State& state) {
  auto table = NewHashTable();
  std::mt19937_64 random(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Put(static_cast<std::int64_t>(random() >> 1), 1));
  }
  state.SetItemsProcessed(state.iterations());
  (void)table->Close();
}
BENCHMARK(BM_HashTablePut)->Iterations(500000);

void BM_HashTableGet(benchmark::State& state) {
  auto table = NewHashTable();
  std::vector<std::int64_t> keys;
  std::mt19937_64 random(4);
  for (int i = 0; i < 200000; ++i) {
    keys.push_back(static_cast<std::int64_t>(random() >> 1));
    (void)table->Put(keys.back(), i);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Get(keys[random() % keys.size()], 1));
  }
  state.SetItemsProcessed(state.iterations());
  (void)table->Close();
}
BENCHMARK(BM_HashTableGet);

// Document IDs are handed out in order, and a page of a listing reads them
// in about that order: a million of them, looked up one after the other.
void BM_HashTableFirstMillionIdsInOrder(benchmark::State& state) {
  auto table = NewHashTable();
  constexpr std::int64_t kIds = 1000000;
  for (std::int64_t id = 1; id <= kIds; ++id)
    (void)table->Put(id, id * 700);
  std::int64_t id = 0;
  for (auto _ : state) {
    id = id % kIds + 1;
    benchmark::DoNotOptimize(table->First(id));
  }
  state.SetItemsProcessed(state.iterations());
  (void)table->Close();
}
BENCHMARK(BM_HashTableFirstMillionIdsInOrder);

// Index tables keep one key for every document with the same value: a long
// chain of one key. A Put walks the whole chain to its first free entry; the
// Remove that follows walks it again, so the chain keeps its length.
void BM_HashTablePutOneKey(benchmark::State& state) {
  const auto chain = state.range(0);
  auto table = NewHashTable();
  for (std::int64_t i = 0; i < chain; ++i)
    (void)table->Put(42, i);
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->Put(42, -1));
    table->Remove(42, -1);
  }
  state.SetItemsProcessed(state.iterations());
  (void)table->Close();
}
BENCHMARK(BM_HashTablePutOneKey)->Arg(1000)->Arg(10000);

// Growing a chain of one key, as every log entry of one second does with the
// date index: each Put lands after all the values already there.
void BM_HashTableAppendOneKey(benchmark::State& state) {
  const auto chain = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto table = NewHashTable();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < chain; ++i)
      benchmark::DoNotOptimize(table->Put(42, i));
    state.PauseTiming();
    (void)table->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * chain);
}
BENCHMARK(BM_HashTableAppendOneKey)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_HashTableGetOneKey(benchmark::State& state) {
  const auto chain = state.range(0);
  auto table = NewHashTable();
  for (std::int64_t i = 0; i < chain; ++i)
    (void)table->Put(42, i);
  for (auto _ : state)
    benchmark::DoNotOptimize(table->Get(42, 0));
  state.SetItemsProcessed(state.iterations());
  (void)table->Close();
}
BENCHMARK(BM_HashTableGetOneKey)->Arg(1000)->Arg(10000);

void BM_PartitionInsert(benchmark::State& state) {
  auto partition = docstore::data::OpenPartition(Dir().File("dat"), Dir().File("id"));
  if (!partition) std::abort();
  const std::string doc = Document(kDocLength);
  std::mt19937_64 random(5);
  for (auto _ : state) {
    benchmark::DoNotOptimize((*partition)->Insert(static_cast<std::int64_t>(random() >> 1), doc));
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*partition)->Close();
}
BENCHMARK(BM_PartitionInsert)->Iterations(200000);

void BM_PartitionRead(benchmark::State& state) {
  auto partition = docstore::data::OpenPartition(Dir().File("dat"), Dir().File("id"));
  if (!partition) std::abort();
  std::vector<std::int64_t> ids;
  std::mt19937_64 random(6);
  for (int i = 0; i < 50000; ++i) {
    ids.push_back(static_cast<std::int64_t>(random() >> 1));
    (void)(*partition)->Insert(ids.back(), Document(kDocLength));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize((*partition)->Read(ids[random() % ids.size()]));
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*partition)->Close();
}
BENCHMARK(BM_PartitionRead);

// Opening is on every server's start-up path (about sixty files).
void BM_OpenNewHashTable(benchmark::State& state) {
  for (auto _ : state) {
    auto table = NewHashTable();
    state.PauseTiming();
    const std::string path = table->Path;
    (void)table->Close();
    table.reset();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenNewHashTable);

// An existing table has to be walked to count its overflow buckets.
void BM_OpenExistingHashTable(benchmark::State& state) {
  auto table = NewHashTable();
  (void)table->Put(1, 1);
  (void)table->Close();
  for (auto _ : state) {
    if (!table->Reopen()) std::abort();
    state.PauseTiming();
    (void)table->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenExistingHashTable);

// Ways to make a mapped file's writes part of the file. Each round dirties a
// few pages, synchronises, and then reads a working set of pages the way the
// store's readers would, so that the cost of faulting pages back in after a
// remap is counted too.
enum class SyncWay { kMsyncAsync, kMsyncSync, kUnmapRemap };

void BM_Sync(benchmark::State& state, SyncWay way) {
  constexpr std::int64_t kDirtyPages = 16;
  constexpr std::int64_t kWorkingSetPages = 1024;  // 4 MiB read after each sync
  const long page = ::sysconf(_SC_PAGESIZE);
  auto col = NewCollection();
  // Fill the working set once so that it exists on disk.
  std::memset(col->Buf.data(), 'w', static_cast<std::size_t>(kWorkingSetPages * page));
  (void)col->Buf.Flush(true);
  std::uint64_t sum = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kDirtyPages; ++i) {
      col->Buf.data()[((round * kDirtyPages + i) % kWorkingSetPages) * page] ^= 1;
    }
    ++round;
    switch (way) {
      case SyncWay::kMsyncAsync:
        if (!col->Buf.Flush(false)) std::abort();
        break;
      case SyncWay::kMsyncSync:
        if (!col->Buf.Flush(true)) std::abort();
        break;
      case SyncWay::kUnmapRemap: {
        if (!col->Buf.Unmap()) std::abort();
        auto mapped = docstore::mmap::Map(col->Fh);
        if (!mapped) std::abort();
        col->Buf = std::move(*mapped);
        break;
      }
    }
    for (std::int64_t i = 0; i < kWorkingSetPages; ++i)
      sum += col->Buf.data()[i * page + 1];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  (void)col->Close();
}
BENCHMARK_CAPTURE(BM_Sync, msync_async, SyncWay::kMsyncAsync);
BENCHMARK_CAPTURE(BM_Sync, msync_sync, SyncWay::kMsyncSync);
BENCHMARK_CAPTURE(BM_Sync, unmap_remap, SyncWay::kUnmapRemap);

// What DataFile::Sync does, as the periodic sync calls it.
void BM_DataFileSync(benchmark::State& state) {
  auto col = NewCollection();
  const std::string doc = Document(kDocLength);
  for (auto _ : state) {
    (void)col->Insert(doc);
    if (!col->Sync()) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  (void)col->Close();
}
BENCHMARK(BM_DataFileSync);

}  // namespace

BENCHMARK_MAIN();
