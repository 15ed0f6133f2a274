#!/usr/bin/env bash
# Bytes written and syncs per committed round for SQLite's journal modes, on
# the host's own load: one transaction per round holding a 915-byte history
# row and the cache row's upsert, 1 KiB pages, the host's schema. Measured
# with strace on the sqlite3 shell, 400 rounds a mode, checkpoints included.
#
#   bash scripts/measure/journal-modes.sh   (no build: the sqlite3 shell alone)
set -euo pipefail
rounds=400
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

schema="CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,
  time TEXT NOT NULL, record BLOB NOT NULL);
CREATE INDEX history_by_device ON history (data_id, id);
CREATE TABLE cache (data_id INTEGER PRIMARY KEY, type_id INTEGER NOT NULL,
  time TEXT NOT NULL, record BLOB NOT NULL);"
round="BEGIN IMMEDIATE;
INSERT INTO history (data_id, time, record) VALUES (101, '2026-12-15T10:00:00Z', randomblob(915));
INSERT INTO cache VALUES (101, 5076, '2026-12-15T10:00:00Z', randomblob(915))
  ON CONFLICT (data_id) DO UPDATE SET type_id = excluded.type_id, time = excluded.time,
  record = excluded.record;
COMMIT;"

printf '%-10s %-7s %14s %14s\n' journal sync "bytes/round" "syncs/round"
for mode in wal:FULL wal:NORMAL delete:FULL truncate:FULL persist:FULL; do
  journal=${mode%%:*} sync=${mode##*:}
  db="$work/$journal-$sync.db"
  {
    echo "PRAGMA page_size=1024; PRAGMA journal_mode=$journal; PRAGMA synchronous=$sync;"
    echo "$schema"
    for _ in $(seq "$rounds"); do echo "$round"; done
  } >"$work/load.sql"
  # The setup (page size, schema) is counted too; over 400 rounds it is noise.
  strace -f -y -e trace=pwrite64,write,fsync,fdatasync -o "$work/trace" \
    sqlite3 "$db" <"$work/load.sql" >/dev/null
  awk -v db="$(basename "$db")" -v n="$rounds" -v j="$journal" -v s="$sync" '
    index($0, db) && /(pwrite64|write)\(/ { b = $NF; if (b ~ /^[0-9]+$/) bytes += b }
    index($0, db) && /(fsync|fdatasync)\(/ { syncs++ }
    END { printf "%-10s %-7s %14.0f %14.2f\n", j, s, bytes / n, syncs / n }' "$work/trace"
done
