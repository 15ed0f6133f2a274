# Prints the example blocks of one README for readme_examples.sh.
# A block is an indented code block; one preceded by a comment line
# `<!-- example: CLAUSES -->` (blank lines between allowed) is marked, and is
# printed as
#   @@ FILE LINE CLAUSES
#   one command per line (indent removed, `\` continuations joined; a
#   blank line ends the commands: what follows in the block is output; a
#   `file` block's lines as they stand)
#   @@end
# An unmarked block whose first line calls one of the project's programs,
# scripts or their peers is printed as `@@ FILE LINE unmarked` so that a new
# example cannot be left out silently; usage synopses (with `[`) are not
# examples.
function flush(    i, text, cmd, first) {
  if (n == 0) return
  if (marked != "") {
    print "@@ " FILENAME " " start " " marked
    cmd = ""
    for (i = 1; i <= n; i++) {
      text = substr(lines[i], indent + 1)
      # A file's text is kept as it is.
      if (marked ~ /^file /) { print text; continue }
      if (text ~ /\\$/) { cmd = cmd substr(text, 1, length(text) - 1); continue }
      cmd = cmd text
      sub(/^ +/, "", cmd)
      if (cmd != "") print cmd
      cmd = ""
    }
    print "@@end"
  } else {
    first = substr(lines[1], indent + 1)
    if (first ~ /^(bash |build\/|varnok-|smd-host |curl |mosquitto|socat |jq )/ && first !~ /\[/)
      print "@@ " FILENAME " " start " unmarked"
  }
  n = 0
  marked = ""
}

/^ *<!-- example: .* -->$/ {
  flush()
  pending = $0
  sub(/^ *<!-- example: /, "", pending)
  sub(/ -->$/, "", pending)
  next
}

/^     *[^ ]/ {
  if (n == 0) {
    start = FNR
    marked = pending
    pending = ""
    ended = 0
    match($0, /^ +/)
    indent = RLENGTH
  }
  if (!ended) lines[++n] = $0
  next
}

/^$/ {
  # A blank line inside a block keeps it open, but ends its commands: what
  # follows is their output. One before a block keeps its mark.
  if (n > 0) ended = 1
  next
}

{
  flush()
  pending = ""
}

END { flush() }
