#pragma once
// What a memory client hands history retention: the SQLite history store of an engine running
// in this process (its connection, lock and file). Callers of the public client see only the
// name.
#include <memory>

namespace zelk::mem0 {
class SQLiteManager;
}

namespace zelk_memory::clients {

struct EngineHistoryStore {
  std::shared_ptr<zelk::mem0::SQLiteManager> sqlite;
};

}  // namespace zelk_memory::clients
