#pragma once

// The order in which the process-wide locks may be nested, outermost first.
// A thread holding a lock of rank N may only take locks of rank > N. Every
// lock not listed here is a leaf: while holding it, call nothing outside its
// own class.
//
//   1. the active run and the crawl catalog     (orchestrator, storage/catalog)
//   2. the current project                      (project)
//   3. the crawl database lock (readers-writer) (storage/database)
//   4. a connection pool's lease lock           (storage/database, leaf)
//   5. the frontier                             (frontier)
//   6. the de-duplication set, the overflow store (frontier)
//
// The database lock is never held across a call into the catalog, and a
// callback run under the shared database lock never takes it exclusively.
