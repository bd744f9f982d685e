"""Type stub of the `_tarneldb` extension module: tarneldb's embedded graph, full-text and vector
database engine. One class, `EngineCore`, takes JSON text in and gives JSON text back; the
request and response formats are described in docs/guide.md."""

from collections.abc import Sequence
from types import TracebackType
from typing import Literal, final

__all__ = [
    "EngineCore",
    "TarnelError",
    "SqliteError",
    "SchemaError",
    "InvalidWriteError",
    "CapabilityMissingError",
    "WriterRejectedError",
    "WriterTimedOutError",
    "BridgeError",
    "DatabaseLockedError",
    "IoError",
    "CompileError",
    "new_id",
    "new_row_id",
    "list_tokenizer_presets",
    "__version__",
]

__version__: str

class TarnelError(Exception):
    """Base class of every error the engine raises. Raised as itself for a closed engine ("engine
    is closed"), for invalid configuration and for vector and embedding refusals; every other
    engine failure raises one of its subclasses."""

class SqliteError(TarnelError):
    """SQLite reported an error while the engine ran a statement; the text is SQLite's own.
    Conflicts with stored rows come this way (a logical id with an active version written again
    without upsert, an id used twice, a step naming no run), and so does a vector search whose
    limit is above 4096."""

class SchemaError(TarnelError):
    """The database layout could not be created or upgraded, or the file belongs to a newer
    version of the engine."""

class InvalidWriteError(TarnelError):
    """A write request was refused before anything was stored: a missing id, an unknown row, a
    limit exceeded or a provenance rule broken. The whole request is rolled back. Requests that
    write nothing are refused with it too: an operational read's bad clauses or limit, a touch of
    a node that is not active, a purge or restore of a logical id that cannot be."""

class CapabilityMissingError(TarnelError):
    """Reserved for an operation that needs a capability the engine lacks; no operation raises it
    today."""

class WriterRejectedError(TarnelError):
    """The writer thread could not take the request: it has exited, could not open its
    connection, or failed while applying this write (which was rolled back)."""

class WriterTimedOutError(TarnelError):
    """The writer thread did not answer within 30 seconds. A write it had taken up may still
    commit; one still waiting in its queue was not stored and may be sent again (the message
    says which). Also raised by an administration call that writes when a hold of the writes
    outlasts its bound: it stored nothing, and may be run again."""

class BridgeError(TarnelError):
    """A failure at the boundary between Python and the engine: a result that cannot be turned
    into JSON, or an engine left unusable by a close that failed half way. Also raised for a few
    refused arguments: a property weight out of range, an export checkpoint blocked by readers."""

class DatabaseLockedError(TarnelError):
    """Another engine, in this or another process, has the database file open, by this or
    another name (its lock file is `<resolved path>.lock`)."""

class IoError(TarnelError):
    """A file-system operation of the engine failed (the lock file, a directory, a copy), or an
    administration call found SQLite unable to read or write the database's files (a deleted
    `-wal`, for example)."""

class CompileError(TarnelError):
    """A query AST is well-formed JSON but cannot be compiled: a limit out of range, too many
    steps or a step combination the compiler refuses."""

def new_id() -> str:
    """Return a new ULID: 26 characters of Crockford base32, ordered by creation time, suitable
    as a `logical_id`."""

def new_row_id() -> str:
    """Return a new time-ordered row id, suitable as a `row_id`: its last group is a counter of
    the process, one greater at every call."""

def list_tokenizer_presets() -> dict[str, str]:
    """Return the well-known full-text tokenizer presets mapped to their FTS5 tokenizer strings,
    as a new dict on every call."""

@final
class EngineCore:
    """An open engine over one SQLite database file. Instances come only from `EngineCore.open`;
    methods may be called from any thread, and `close` (or leaving a `with` block) waits for
    calls in progress and then releases the file. Every `int` parameter refuses a `bool` with
    TypeError naming the parameter: `True` is no count and no time (pass flags such as `dry_run`
    by keyword)."""

    @staticmethod
    def open(
        database_path: str,
        provenance_mode: Literal["warn", "require"],
        vector_dimension: int | None = None,
        telemetry_level: Literal["counters", "statements", "profiling"] | None = None,
        embedder: Literal["none", "builtin"] | None = None,
        auto_drain_vector: bool = False,
    ) -> EngineCore:
        """Open (creating when absent) the database at `database_path` and start the engine.
        `provenance_mode` "require" refuses writes whose rows carry no `source_ref`, "warn" only
        reports them in the receipt. A `vector_dimension` registers the vector extension so that
        vector indexes can be used. Raises ValueError for an unknown option word or a path with
        a NUL character, and DatabaseLockedError when another engine holds the file."""

    def close(self) -> None:
        """Close the engine: wait for calls in progress, stop its threads and release the lock
        file. Calling it again does nothing; every other method then raises TarnelError "engine
        is closed"."""

    def telemetry_snapshot(self) -> dict[str, int]:
        """Return the engine's counters (`queries_total`, `writes_total`, `write_rows_total`,
        `errors_total`, `admin_ops_total`) and SQLite's cache statistics (`cache_hits`,
        `cache_misses`, `cache_writes`, `cache_spills`)."""

    def __enter__(self) -> EngineCore:
        """Return the engine itself, so that `with EngineCore.open(...) as engine:` closes it on
        leaving the block."""

    def __exit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_val: BaseException | None = None,
        _exc_tb: TracebackType | None = None,
    ) -> Literal[False]:
        """Close the engine and let any exception of the block pass on."""

    def compile_ast(self, ast_json: str) -> str:
        """Compile a query AST (JSON) into its SQL text, binds, shape hash, driving table and
        hints, returned as JSON. Needs no open engine. Raises ValueError for malformed or
        oversized (16 MiB) JSON and CompileError for an AST the compiler refuses."""

    def compile_grouped_ast(self, ast_json: str) -> str:
        """Compile a query AST with expansion slots into its root query and slots, returned as
        JSON. Needs no open engine. Raises like `compile_ast`."""

    def explain_ast(self, ast_json: str) -> str:
        """Return the plan of a query AST as JSON: the SQL the engine runs, its number of binds,
        the driving table, the shape hash and whether that shape is already cached."""

    def execute_ast(self, ast_json: str) -> str:
        """Run a query AST and return the matching nodes as JSON (`nodes`, `runs`, `steps`,
        `actions`, `was_degraded`). Raises ValueError for malformed JSON and CompileError for an
        AST the compiler refuses."""

    def execute_search(self, request_json: str) -> str:
        """Run a search request (mode, strict and relaxed query, filters, limit, attribution) and
        return its hits with scores, snippets and per-branch counts as JSON. Raises ValueError
        for a request that does not parse, and CompileError for a search text of more than 128
        distinct search terms, where each word counts once: each word of a phrase, and each part
        of a term joined by punctuation such as a hyphen ("a-b" is two)."""

    def execute_grouped_ast(self, ast_json: str) -> str:
        """Run a query AST with expansion slots and return its root nodes with, for each slot and
        root, the nodes (or edge and endpoint pairs) it reaches, as JSON."""

    def submit_write(self, request_json: str) -> str:
        """Apply a write request (nodes, edges, chunks, retires, runs, steps, actions, vectors,
        operational writes) in one transaction and return its receipt as JSON. Raises ValueError
        for malformed or oversized (64 MiB) JSON and InvalidWriteError when the request is
        refused; nothing is stored then."""

    def touch_last_accessed(self, request_json: str) -> str:
        """Record `touched_at` as the last access time of the given logical ids and return how
        many distinct ids were touched, as JSON."""

    def read_operational_collection(self, request_json: str) -> str:
        """Read the newest mutations of an append_only_log collection that match every filter
        clause of the request (`collection_name`, `filters` with modes "exact", "prefix" and
        "range" over declared filter fields, optional `limit`, default 100, at most 1000), as
        JSON with `row_count`, `applied_limit`, `was_limited` and `rows`. A covering
        append_only_field_time index orders the rows by its time field; it never changes which
        rows match."""

    def trace_operational_collection(
        self, collection_name: str, record_key: str | None = None
    ) -> str:
        """List every mutation (oldest first) and every current row of a collection, or of one
        record key in it, as JSON. Works for both collection kinds and disabled collections;
        reads only."""

    def rebuild_operational_current(self, collection_name: str | None = None) -> str:
        """Replay the current rows and their index entries of one latest_state collection, or of
        all of them when no name is given, from the mutation log, in one transaction with an
        "operational_current_rebuilt" audit row. Returns `collections_rebuilt` and
        `current_rows_rebuilt` as JSON."""

    def validate_operational_collection_history(self, collection_name: str) -> str:
        """Check every stored append and put payload of a collection against its validation
        contract, whatever the contract's mode, and report the violations (`checked_rows`,
        `invalid_row_count`, `issues`) as JSON. Changes nothing."""

    def rebuild_operational_secondary_indexes(self, collection_name: str) -> str:
        """Derive all secondary index entries of a collection again from its stored definitions,
        in one transaction with an "operational_secondary_indexes_rebuilt" audit row. Returns
        the mutation and current entry counts as JSON."""

    def plan_operational_retention(
        self,
        now_timestamp: int,
        collection_names: Sequence[str] | None = None,
        max_collections: int | None = None,
    ) -> str:
        """Report what each collection's retention policy would delete at `now_timestamp` (Unix
        seconds): per collection its action, candidate count, cut-off or row bound and last run
        time, as JSON. Without names every collection in name order. Changes nothing."""

    def run_operational_retention(
        self,
        now_timestamp: int,
        collection_names: Sequence[str] | None = None,
        max_collections: int | None = None,
        dry_run: bool = False,
    ) -> str:
        """Apply each collection's retention policy at `now_timestamp`, collection by
        collection, deleting in steps of 5000 that commit one by one (writes go on meanwhile)
        and recording each acting run; the run's audit row and run row always count what was
        committed, and a failure keeps what earlier steps and collections committed. With
        `dry_run` only reports what it would delete. Returns the run report as JSON."""

    def compact_operational_collection(self, name: str, dry_run: bool) -> str:
        """Apply an append_only_log collection's own retention policy at the current time, with
        an "operational_collection_compacted" audit row, or with `dry_run` only count what it
        would delete. Returns the compaction report as JSON."""

    def purge_operational_collection(self, name: str, before_timestamp: int) -> str:
        """Delete every mutation of an append_only_log collection created before
        `before_timestamp` (Unix seconds), whatever its policy, with an
        "operational_collection_purged" audit row. Returns the purge report as JSON."""

    def trace_source(self, source_ref: str) -> str:
        """List what one `source_ref` wrote, as JSON: the counts of its node, edge, action and
        operational-mutation rows (every version) and the node logical ids, action ids and
        mutation ids themselves. Reads only."""

    def excise_source(self, source_ref: str) -> str:
        """Take back everything one `source_ref` wrote, in one transaction: its live nodes, edges
        and actions are retired (each node falls back to its newest other version), its
        operational mutations, and the chunks and vectors of its nodes, are deleted, the
        full-text projections are rebuilt and an "excise_source" audit row is written. Returns
        the source's trace taken after the excision, as JSON."""

    def purge_logical_id(self, logical_id: str) -> str:
        """Delete a retired logical id for good: every version, every edge touching it, its
        chunks with their full-text and vector rows, and its last-access record. Returns the
        deleted counts as JSON; an active id is left alone (`was_noop` true). Raises
        InvalidWriteError for an id that has no rows."""

    def restore_logical_id(self, logical_id: str) -> str:
        """Bring back the most recently retired version of a logical id, with the edges retired
        together with it whose other end is active (the others are listed in `skipped_edges`),
        and re-index its chunks and property text. Returns the counts as JSON; an active id is
        left alone (`was_noop` true). Chunks whose vectors are gone (a vector rebuild drops
        retired nodes' vectors) are listed in `chunks_without_vectors`, with a note in `notes`;
        `queued_vec_chunks` counts those queued for an embedder. Raises InvalidWriteError for an
        id with no rows left to restore (purged, or never written)."""

    def purge_provenance_events(self, before_timestamp: int, options_json: str) -> str:
        """Delete audit events created before `before_timestamp` (Unix seconds) whose type is not
        preserved; `options_json` holds `dry_run` (required: only count) and
        `preserve_event_types` (default: "excise" and "purge_logical_id"). Returns
        `events_deleted`, `events_preserved` and `oldest_remaining` as JSON. Raises ValueError
        for malformed or oversized (1 MiB) options."""

    def get_vec_profile(self, kind: str) -> str:
        """Return the vector profile stored for `kind` as JSON (`model_identity`,
        `model_version`, `dimensions`, `active_at`, `created_at`), or the text "null" when the
        kind has none; the database-wide profile is the kind "*"."""

    def set_vec_profile(self, request_json: str) -> str:
        """Store the request text itself as the database-wide vector profile (kind "*") and
        return it read back as a vector profile. The text must read as a profile request
        (`model_identity`, `dimensions`, optional `model_version`, `normalization_policy`);
        ValueError "admin request parse: ..." otherwise. `dimensions` outside 1 to 8192 raises
        TarnelError and stores nothing."""

    def configure_embedding(self, request_json: str) -> str:
        """Record an embedding model's identity (`model_identity`, `dimensions`, optional
        `model_version`, `normalization_policy`, `max_tokens`) as the active embedding profile
        and return the outcome ("activated", "unchanged" or "replaced") as JSON. Changing it while
        vector index kinds are enabled needs `acknowledge_rebuild_impact` true (TarnelError
        otherwise) and marks those kinds stale. `dimensions` outside 1 to 8192 raises
        TarnelError and changes nothing."""

    def configure_vec_kind(self, request_json: str) -> str:
        """Enable vector indexing of a kind (`kind`, `source` "chunks") under the active
        embedding profile, queue every live chunk of it for embedding and return the outcome as
        JSON. Raises TarnelError when no embedding profile is active or the source is not
        "chunks"."""

    def configure_vec_kinds(self, request_json: str) -> str:
        """`configure_vec_kind` for each of `items` in order, returned as a JSON array; every
        item's source is checked before any kind is enabled."""

    def get_vec_index_status(self, kind: str) -> str:
        """Return a kind's vector index status as JSON: whether it is enabled, its state
        ("fresh", "stale" or "unconfigured"), its pending incremental and backfill work and the
        active embedding model."""

    def drain_vector_projection(self, request_json: str) -> str:
        """Embed pending vector work with the engine's query embedder until `timeout_ms` passes
        or nothing is left. An engine opened from Python has no query embedder, so this raises
        TarnelError ("embedder not configured: ...") once the request has been read."""

    def regenerate_vector_embeddings(self, config_json: str) -> str:
        """Re-embed every live chunk of a kind under a named contract (`kind`, `profile`,
        `chunking_policy`, `preprocessing_policy`; no other key). Needs the engine's query
        embedder, so from Python it raises TarnelError ("embedder not configured: ...") after the
        configuration has been checked (ValueError for a malformed one or one over 1 MiB)."""

    def check_integrity(self) -> str:
        """Check the file physically (SQLite's integrity and foreign-key checks) and count the
        rows that must exist but do not (chunk FTS rows, property FTS rows, duplicate live
        versions, operational rows without their collection or last mutation). Returns the
        report as JSON with a `warnings` list; reads only. A damaged file gives a report too:
        `physical_ok` false, SQLite's own words first in `warnings`, then "<check> not run:
        <reason>" for each count the damage kept from running. Raises TarnelError on a closed
        engine and IoError when SQLite cannot reach the database's files."""

    def check_semantics(self) -> str:
        """Count derived and dependent rows that drifted from the graph, the operational log and
        the access metadata (nineteen counts, from orphaned chunks to stale vector rows) and
        return them as JSON with one warning per non-zero count; reads only."""

    def safe_export(self, destination_path: str, force_checkpoint: bool) -> str:
        """Write a consistent copy of the live database to `destination_path` (parent folders
        are created) and, beside it, `<name>.export-manifest.json` with the copy's SHA-256,
        page count, schema version and time; returns the manifest text. The copy is whole or
        absent at its name: written under a temporary name beside it and renamed onto it,
        replacing an earlier copy there in one step; a failed export leaves the name as it was.
        A symbolic link at the name is followed: the copy goes to the file it leads to, the
        manifest beside the name given. With
        `force_checkpoint`, first moves the write-ahead log into the file and raises BridgeError
        when active readers prevent it. A copy or manifest that would land on one of the
        database's own files is refused (TarnelError); a destination that cannot hold the copy
        raises IoError, a path with a NUL character ValueError, and neither writes anything.
        SQLite failing while it writes the copy (a full disk) raises SqliteError. A
        manifest that cannot be written raises IoError saying the copy is unverified; database
        files that SQLite cannot read (a deleted `-wal`) raise IoError too."""

    def capabilities(self) -> str:
        """Return what this build offers as JSON: vector support, the tokenizer preset names,
        the embedders, the schema version and the library version. Works on a closed engine."""

    def current_config(self) -> str:
        """Return the database's configuration as JSON: the active embedding profile, every
        kind's vector index and FTS settings (objects keyed by kind) and the vector work
        queue's counts."""

    def describe_kind(self, kind: str) -> str:
        """Return one kind's vector index and FTS settings, its live chunk count, its vector row
        count (null without a vector table) and the active embedding identity, as JSON. A kind
        that exists nowhere gives a report, not an error."""

    def get_fts_profile(self, kind: str) -> str:
        """Return the kind's FTS tokenizer profile as JSON (`kind`, `tokenizer`, `active_at`,
        `created_at`), or "null" when the kind has none."""

    def set_fts_profile(self, request_json: str) -> str:
        """Store the FTS tokenizer of a kind (`kind`, `tokenizer`): a preset name of
        list_tokenizer_presets() or an FTS5 tokenizer text of letters, digits and ' . _ - $ @
        and spaces. Takes effect when the kind's property FTS table is next created or reshaped;
        BridgeError for any other character."""

    def register_fts_property_schema(
        self, kind: str, property_paths_json: str, separator: str | None = None
    ) -> str:
        """Register (or replace) which properties of a kind are searchable: a JSON array of
        "$.a.b" paths. The kind's property FTS table is rebuilt before this returns; the schema
        comes back as JSON. ValueError for malformed JSON, InvalidWriteError for a bad path."""

    def register_fts_property_schema_async(
        self, kind: str, property_paths_json: str, separator: str | None = None
    ) -> str:
        """Like register_fts_property_schema, but the table is rebuilt in the background while
        writes and searches go on; follow it with get_property_fts_rebuild_progress."""

    def register_fts_property_schema_with_entries(self, request_json: str) -> str:
        """Register (or update) an FTS property projection schema with
        per-path modes (scalar vs recursive) and optional exclude paths.
        The request has `kind`, `entries` ({`path`, `mode`, `weight`}), `separator` and
        `exclude_paths`; the table is rebuilt before this returns."""

    def describe_fts_property_schema(self, kind: str) -> str:
        """Return the kind's registered property schema as JSON, or "null"."""

    def list_fts_property_schemas(self) -> str:
        """Return every registered property schema as a JSON array, ordered by kind."""

    def remove_fts_property_schema(self, kind: str) -> str:
        """Remove the kind's property schema and empty its table; returns {"removed":true}.
        InvalidWriteError when the kind has no schema."""

    def get_property_fts_rebuild_progress(self, kind: str) -> str:
        """Return the kind's background rebuild state as JSON (`state`: PENDING, BUILDING,
        SWAPPING, COMPLETE or FAILED, with row counts and times in Unix milliseconds), or
        "null" when the kind never had one."""

    def preview_projection_impact(self, kind: str, facet: str) -> str:
        """Estimate what rebuilding the "fts" projection of a kind (or the "vec" projection)
        would cost: rows, seconds, temporary bytes and the kind's current tokenizer.
        BridgeError for any other facet."""

    def rebuild_projections(self, target: str) -> str:
        """Rebuild the chunk and property full-text tables ("fts"), drop vectors of vanished
        chunks and retired nodes ("vec"), or both ("all"); returns a report as JSON."""

    def rebuild_missing_projections(self) -> str:
        """Add only the missing full-text rows and positions; returns a report as JSON."""

    def restore_vector_profiles(self) -> str:
        """Recreate the missing vector tables of every enabled vector profile; returns a report
        as JSON."""

    def register_operational_collection(self, request_json: str) -> str:
        """Register an operational collection from a JSON object (`name`, `kind`
        "append_only_log" or "latest_state", `schema_json`, `retention_json`, optional
        `filter_fields_json`, `validation_json`, `secondary_indexes_json`, and `format_version`)
        and return its record as JSON. Raises ValueError for malformed or oversized (1 MiB) JSON,
        InvalidWriteError for a refused registration and SqliteError for a name already taken."""

    def describe_operational_collection(self, name: str) -> str:
        """Return the record of the collection named exactly `name` as JSON, or the text null
        when there is none. Reads only."""

    def update_operational_collection_filters(self, name: str, filter_fields_json: str) -> str:
        """Replace a collection's declared filter fields and extract the filter values of its
        whole stored history again, in one transaction; returns the record as JSON. The text is
        read by the engine: a malformed one raises InvalidWriteError."""

    def update_operational_collection_validation(self, name: str, validation_json: str) -> str:
        """Replace a collection's validation contract (the empty text removes it); later writes
        are checked against it, stored payloads are not. Returns the record as JSON; a malformed
        contract raises InvalidWriteError."""

    def update_operational_collection_secondary_indexes(
        self, name: str, secondary_indexes_json: str
    ) -> str:
        """Replace a collection's secondary index definitions and rebuild every index entry of
        the collection from its mutations or current rows, in one transaction; returns the record
        as JSON. Definitions that do not suit the collection's kind raise InvalidWriteError."""

    def disable_operational_collection(self, name: str) -> str:
        """Disable a collection (writes to it are refused from then on) and return its record as
        JSON; disabling again keeps the first `disabled_at`. Raises InvalidWriteError for an
        unknown name."""
