#!/usr/bin/env python3
"""Makes the copy of the SQLite amalgamation the build compiles: third_party/sqlite/sqlite3.c with
the changes below, each an exact replacement of a text that must occur once, written to the file
named by --out. The source is checked against the hash scripts/fetch_deps.py knows and the result
against its own known hash, so an amalgamation other than the one these changes were made for
fails the build here instead of silently taking or missing a change.

    patch_sqlite.py --source third_party/sqlite/sqlite3.c --out BUILD/sqlite-patched/sqlite3.c

The changes:

1. Shadow tables marked in one pass after the whole schema is read.
   SQLite marks the ordinary tables a virtual table keeps its data in (its shadow tables) when it
   reads the schema: for every virtual table it walks every table read so far. A store with a
   full-text table per kind holds thousands of virtual tables, and each connection reads the
   schema again after every schema change (a registration), so that walk grew with the square of
   the number of kinds: seconds per connection at 5,000 kinds. While the whole schema is read the
   walk is skipped; afterwards each ordinary table named <virtual table>_<suffix>, for every "_"
   in its name, is looked up once and marked when the virtual table's module calls the suffix one
   of its shadow names. That marks every table the walks marked, in time linear in the schema. A
   single CREATE VIRTUAL TABLE still walks the tables once, as before.
   It also marks, on a read of the whole schema, two kinds of shadow table that SQLite as shipped
   leaves unmarked when they are read after their virtual table, since it then looks up the name
   before the last "_" in every schema of the connection (temp first, then main, then the attached
   ones in order) and takes the first table of that name:
   - a shadow table whose suffix holds a "_";
   - in an ATTACHed database, the shadow tables of a virtual table whose name temp, main or an
     earlier attached database also holds, as a table, a view or a virtual table whose module
     does not take the suffix (main.t a table and aux.t a full-text table: aux.t_data is
     "shadow" in PRAGMA table_list here and writable in defensive mode as shipped).
   The engine attaches no database.

2. The first commit of every run of the write-ahead log carries page 1.
   A log holds the pages a commit changed, and page 1 only when the commit changed it (the file
   grew or shrank, a page was freed or reused, a table's definition changed): the writes of a
   busy service may start the log over and fill it for long without it. The engine writes a new
   open id into page 1 at every open (its application_id), and tells by it which open wrote a log
   left beside a name (docs/file-custody.md, "Which file a leftover log belongs to"). So a commit
   that is the first of a run (the log holds no committed frame of its current run, or the commit
   starts it over) writes page 1 as it stands too: one page more each time the log starts over. A
   commit that would start the log over while a reader keeps it from doing so appends to the run
   instead, and writes page 1 all the same.
"""
import argparse
import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch_deps  # noqa: E402  (the source's known hash has one home)

SOURCE_SHA256 = fetch_deps.SQLITE_FILES["sqlite3.c"]
PATCHED_SHA256 = "6637b8df1b854b4a17aab6a92d85cfb9f6bc5aef6f4ea9bc33f68d65d3735f79"

CHANGES = [
    # The flag that tells the parse of a virtual table that the whole schema is being read.
    ("""    unsigned reopenMemdb : 1;   /* ATTACH is really a reopen using MemDB */
    const char **azInit;        /* "type", "name", and "tbl_name" columns */
  } init;""",
     """    unsigned reopenMemdb : 1;   /* ATTACH is really a reopen using MemDB */
    unsigned wholeSchema : 1;   /* tarneldb: shadow tables are marked after the read */
    const char **azInit;        /* "type", "name", and "tbl_name" columns */
  } init;"""),
    # The marking pass, after sqlite3ShadowTableName.
    ("""  pTab = sqlite3FindTable(db, zName, 0);
  *zTail = '_';
  if( pTab==0 ) return 0;
  if( !IsVirtual(pTab) ) return 0;
  return sqlite3IsShadowTableOf(db, pTab, zName);
}
#endif /* ifndef SQLITE_OMIT_VIRTUALTABLE */
""",
     """  pTab = sqlite3FindTable(db, zName, 0);
  *zTail = '_';
  if( pTab==0 ) return 0;
  if( !IsVirtual(pTab) ) return 0;
  return sqlite3IsShadowTableOf(db, pTab, zName);
}
#endif /* ifndef SQLITE_OMIT_VIRTUALTABLE */

#ifndef SQLITE_OMIT_VIRTUALTABLE
/*
** tarneldb: marks every shadow table of pSchema, once the whole schema has
** been read (the parse of each virtual table skips its own walk of every
** table then, which grew with the square of the number of virtual tables).
** An ordinary table is a shadow table when, for one of the "_" in its name,
** the name before it is a virtual table whose module takes the name after it
** as a shadow name. The prefix is looked up in a copy: the table's own name
** is a key of the hash searched.
*/
SQLITE_PRIVATE void sqlite3MarkShadowTablesOfSchema(sqlite3 *db, Schema *pSchema){
  HashElem *k;
  for(k=sqliteHashFirst(&pSchema->tblHash); k; k=sqliteHashNext(k)){
    Table *pOther = sqliteHashData(k);
    char *zCopy;
    char *zTail;
    if( !IsOrdinaryTable(pOther) ) continue;
    if( pOther->tabFlags & TF_Shadow ) continue;
    if( strchr(pOther->zName, '_')==0 ) continue;
    zCopy = sqlite3DbStrDup(db, pOther->zName);
    if( zCopy==0 ) return;
    for(zTail=strchr(zCopy, '_'); zTail; zTail=strchr(zTail+1, '_')){
      Table *pTab;
      *zTail = 0;
      pTab = sqlite3HashFind(&pSchema->tblHash, zCopy);
      *zTail = '_';
      if( pTab && sqlite3IsShadowTableOf(db, pTab, pOther->zName) ){
        pOther->tabFlags |= TF_Shadow;
        break;
      }
    }
    sqlite3DbFree(db, zCopy);
  }
}
#endif /* ifndef SQLITE_OMIT_VIRTUALTABLE */
"""),
    # The parse of a virtual table leaves the marking to that pass while the whole schema is read.
    ("""    assert( zName!=0 );
    sqlite3MarkAllShadowTablesOf(db, pTab);
    pOld = sqlite3HashInsert(&pSchema->tblHash, zName, pTab);""",
     """    assert( zName!=0 );
    if( !db->init.wholeSchema ) sqlite3MarkAllShadowTablesOf(db, pTab);
    pOld = sqlite3HashInsert(&pSchema->tblHash, zName, pTab);"""),
    # The read of the whole schema, then the pass.
    ("""      xAuth = db->xAuth;
      db->xAuth = 0;
#endif
      rc = sqlite3_exec(db, zSql, sqlite3InitCallback, &initData, 0);
#ifndef SQLITE_OMIT_AUTHORIZATION
      db->xAuth = xAuth;
    }
#endif""",
     """      xAuth = db->xAuth;
      db->xAuth = 0;
#endif
      {
        unsigned wholeSchema = db->init.wholeSchema;
        db->init.wholeSchema = 1;
        rc = sqlite3_exec(db, zSql, sqlite3InitCallback, &initData, 0);
        db->init.wholeSchema = wholeSchema;
#ifndef SQLITE_OMIT_VIRTUALTABLE
        if( !db->mallocFailed ){
          sqlite3MarkShadowTablesOfSchema(db, db->aDb[iDb].pSchema);
        }
#endif
      }
#ifndef SQLITE_OMIT_AUTHORIZATION
      db->xAuth = xAuth;
    }
#endif"""),
    # Whether a commit made now is the first of a run of the log: declared with the other calls
    # into the WAL, defined beside the last of them.
    ("""/* Return the sqlite3_file object for the WAL file */
SQLITE_PRIVATE sqlite3_file *sqlite3WalFile(Wal *pWal);
""",
     """/* Return the sqlite3_file object for the WAL file */
SQLITE_PRIVATE sqlite3_file *sqlite3WalFile(Wal *pWal);

/* tarneldb: whether a commit made now is the first of a run of the log */
SQLITE_PRIVATE int sqlite3WalCommitStartsRun(Wal *pWal);
"""),
    ("""/* Return the sqlite3_file object for the WAL file
*/
SQLITE_PRIVATE sqlite3_file *sqlite3WalFile(Wal *pWal){
  return pWal->pWalFd;
}
""",
     """/* Return the sqlite3_file object for the WAL file
*/
SQLITE_PRIVATE sqlite3_file *sqlite3WalFile(Wal *pWal){
  return pWal->pWalFd;
}

/*
** tarneldb: whether a commit made now, by the connection that holds the
** write lock, is the first commit of a run of the log: the wal-index holds
** no committed frame of the current run (the frames this transaction may
** have spilled are not committed yet), or the commit starts the log over
** (this transaction read the database file alone, every frame copied back).
** A restart that readers keep off appends to the run instead; such a commit
** counts too.
*/
SQLITE_PRIVATE int sqlite3WalCommitStartsRun(Wal *pWal){
  if( pWal->readLock==0 && walCkptInfo(pWal)->nBackfill>0 ) return 1;
  return walIndexHdr(pWal)->mxFrame==0;
}
"""),
    # The commit: page 1 made part of it when it is the first of a run.
    ("""    if( pagerUseWal(pPager) ){
      PgHdr *pPageOne = 0;
      pList = sqlite3PcacheDirtyList(pPager->pPCache);
""",
     """    if( pagerUseWal(pPager) ){
      PgHdr *pPageOne = 0;
#ifndef SQLITE_OMIT_WAL
      /* tarneldb: the first commit of every run of the log carries page 1,
      ** and with it the open id the engine keeps in its application_id. */
      if( pPager->dbSize>0 && sqlite3WalCommitStartsRun(pPager->pWal) ){
        rc = sqlite3PagerGet(pPager, 1, &pPageOne, 0);
        if( rc==SQLITE_OK ) rc = sqlite3PagerWrite(pPageOne);
        if( rc!=SQLITE_OK ){
          sqlite3PagerUnref(pPageOne);
          goto commit_phase_one_exit;
        }
      }
#endif
      pList = sqlite3PcacheDirtyList(pPager->pPCache);
"""),
]


def patched(source: bytes) -> bytes:
    text = source.decode("utf-8")
    for number, (old, new) in enumerate(CHANGES, 1):
        count = text.count(old)
        if count != 1:
            sys.exit(f"patch_sqlite: change {number} expects its text once in sqlite3.c, "
                     f"found it {count} times")
        text = text.replace(old, new)
    return text.encode("utf-8")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with open(args.source, "rb") as f:
        source = f.read()
    if fetch_deps.sha256(source) != SOURCE_SHA256:
        sys.exit(f"patch_sqlite: {args.source} is not the amalgamation these changes were made "
                 f"for (its hash differs)")
    result = patched(source)
    if fetch_deps.sha256(result) != PATCHED_SHA256:
        sys.exit(f"patch_sqlite: the patched amalgamation's hash is {fetch_deps.sha256(result)}, "
                 f"not the known {PATCHED_SHA256}")
    if os.path.isfile(args.out):
        with open(args.out, "rb") as f:
            if f.read() == result:
                return  # unchanged: its time stays, nothing recompiles
    fetch_deps.write_atomically(args.out, result)


if __name__ == "__main__":
    main()
