// Anchor: raw LMDB. M puts of V-byte values under increasing 8-byte keys, each in a transaction
// of its own, committed without a flush (MDB_NOSYNC) or, with --flush, flushed at every commit.
// Prints the puts per second. DIR must be an empty directory.
//
//   compare_lmdb --dir DIR --puts M --bytes V [--flush]
#include <lmdb.h>

#include <vector>

#include "bench/compare/anchor.h"

namespace {

void Check(int rc, const char *operation) {
    if (rc == MDB_SUCCESS) return;
    std::fprintf(stderr, "%s: %s\n", operation, mdb_strerror(rc));
    std::exit(1);
}

// Big-endian, so the keys sort in the order they are put and every put lands on the last page.
void EncodeKey(uint64_t n, unsigned char *key) {
    for (int i = 7; i >= 0; --i, n >>= 8) key[i] = static_cast<unsigned char>(n);
}

}  // namespace

int main(int argc, char **argv) {
    const char *dir = anchor::TextOption(argc, argv, "--dir", nullptr);
    const long puts = anchor::Option(argc, argv, "--puts", 100000);
    const size_t bytes = static_cast<size_t>(anchor::Option(argc, argv, "--bytes", 100));
    const bool flush = anchor::Flag(argc, argv, "--flush");
    if (dir == nullptr) {
        std::fprintf(stderr, "usage: compare_lmdb --dir DIR --puts M --bytes V [--flush]\n");
        return 2;
    }
    MDB_env *env = nullptr;
    Check(mdb_env_create(&env), "mdb_env_create");
    Check(mdb_env_set_mapsize(env, size_t(64) << 30), "mdb_env_set_mapsize");
    Check(mdb_env_open(env, dir, flush ? 0 : MDB_NOSYNC, 0600), "mdb_env_open");
    MDB_dbi dbi;
    MDB_txn *txn = nullptr;
    Check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    Check(mdb_txn_commit(txn), "mdb_txn_commit");

    std::vector<char> value(bytes, 'v');
    unsigned char key[8];
    MDB_val k{sizeof(key), key}, v{bytes, value.data()};
    const double start = anchor::Now();
    for (long i = 0; i < puts; ++i) {
        EncodeKey(static_cast<uint64_t>(i), key);
        Check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
        Check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
        Check(mdb_txn_commit(txn), "mdb_txn_commit");
    }
    const double seconds = anchor::Now() - start;
    mdb_env_close(env);
    anchor::PrintRate(puts, seconds);
    return 0;
}
