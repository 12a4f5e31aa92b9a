#!/usr/bin/env bash
# Checks that the documentation agrees with the tree:
#   check_docs.sh synopsis MOXSIG DOC [--update]
#       the block after "<!-- moxsig --help -->" in DOC (docs/moxsig.md) holds the usage lines
#       of `MOXSIG --help`, in their order; whitespace within an entry does not count; and no
#       other page of DOC's folder, nor the README above it, repeats a usage line. With --update
#       the block is rewritten from the help instead (after a change of the help text).
#   check_docs.sh links ROOT
#       every relative link in ROOT's README.md, CONTRIBUTING.md, CHANGELOG.md and docs/*.md
#       names a file that exists, and a #fragment names a heading of the page it points to.
set -euo pipefail

# Commands that a build leaves out when their library is missing (bridge: libmosquitto, serve:
# cpp-httplib): the synopsis keeps them, the help of such a build lacks them.
OPTIONAL_COMMANDS="bridge serve"
MARKER='<!-- moxsig --help -->'

fail() { echo "check_docs: $*" >&2; exit 1; }

# The usage entries of moxsig's help, one per line with its continuation lines joined and its
# whitespace collapsed. The help is "usage: ..." and then one indented line per command (longer
# ones continue on lines indented further), then the exit statuses.
help_entries() {
    awk 'function flush() { if (e != "") { gsub(/[ \t]+/, " ", e); sub(/^ /, "", e); print e; e = "" } }
         NR == 1 { next }
         /^  moxsig / { flush(); e = $0; next }
         /^   / && e != "" { e = e " " $0; next }
         { flush(); exit }
         END { flush() }'
}

# The same entries from the synopsis block of the page: a fenced block right after the marker.
doc_entries() {
    awk -v marker="$MARKER" '
         function flush() { if (e != "") { gsub(/[ \t]+/, " ", e); print e; e = "" } }
         $0 == marker { found = 1; next }
         found && !inside && /^```/ { inside = 1; next }
         found && !inside && /[^ \t]/ { print "check_docs: no fenced block right after the marker" > "/dev/stderr"; exit 1 }
         inside && /^```/ { flush(); closed = 1; exit }
         inside && /^moxsig / { flush(); e = $0; next }
         inside && /^[ \t]/ && e != "" { e = e " " $0; next }
         inside { print "check_docs: not a usage line: " $0 > "/dev/stderr"; exit 1 }
         END { if (!closed) { print "check_docs: no synopsis block after " marker > "/dev/stderr"; exit 1 } }' "$1"
}

check_synopsis() {
    local moxsig=$1 doc=$2 mode=${3:-}
    local help doc_list expected
    help=$("$moxsig" --help) || fail "$moxsig --help failed"
    local help_list
    help_list=$(help_entries <<<"$help")
    [ -n "$help_list" ] || fail "no usage lines in the output of $moxsig --help"

    if [ "$mode" = --update ]; then
        for c in $OPTIONAL_COMMANDS; do
            grep -q "^moxsig $c " <<<"$help_list" ||
                fail "this moxsig was built without '$c': update from a build that has every command"
        done
        local block
        # The help's lines without their indent; a continuation line under its first argument.
        block=$(sed -n '2,$p' <<<"$help" | awk '
             /^  moxsig / { line = substr($0, 3); print line; split(line, w, " ")
                            pad = sprintf("%*s", length(w[1] " " w[2] " "), ""); next }
             /^   / { sub(/^[ \t]+/, ""); print pad $0; next }
             { exit }')
        local tmp
        tmp=$(mktemp)
        awk -v marker="$MARKER" -v block="$block" '
             $0 == marker { print; found = 1; next }
             found == 1 && /^```/ { print; print block; found = 2; skip = 1; next }
             skip && /^```/ { skip = 0 }
             !skip { print }' "$doc" >"$tmp"
        cat "$tmp" >"$doc" && rm -f "$tmp"
        echo "check_docs: rewrote the synopsis of $doc from $moxsig --help"
    fi

    doc_list=$(doc_entries "$doc") || fail "$doc: the synopsis block cannot be read"
    # A command left out of this build is left out of the comparison too.
    expected=$doc_list
    for c in $OPTIONAL_COMMANDS; do
        grep -q "^moxsig $c " <<<"$help_list" || expected=$(grep -v "^moxsig $c " <<<"$expected" || true)
    done
    if [ "$expected" != "$help_list" ]; then
        echo "check_docs: the synopsis in $doc differs from $moxsig --help:" >&2
        diff <(echo "$expected") <(echo "$help_list") --label "$doc" --label "moxsig --help" -u >&2 || true
        echo "check_docs: after a change of the help, run: $0 synopsis $moxsig $doc --update" >&2
        exit 1
    fi
    # One copy only: no other page repeats a usage line (one that names TYPE).
    local pages copies
    pages=$(find "$(dirname "$doc")" -maxdepth 1 -name '*.md' ! -samefile "$doc"; echo "$(dirname "$doc")/../README.md")
    copies=$(sed -n 's/^  \(moxsig .*TYPE.*\)/\1/p' <<<"$help" | grep -Fxn -f - $pages || true)
    [ -z "$copies" ] || fail "a second copy of the synopsis (keep it in $doc only):"$'\n'"$copies"
    echo "check_docs: $doc agrees with moxsig --help ($(wc -l <<<"$help_list") usage entries)"
}

# The anchors that a page's headings get: lower case, punctuation dropped, spaces as hyphens;
# a repeated heading gets -1, -2, ...
anchors() {
    awk '/^```/ { inside = !inside; next }
         !inside && /^#+ / {
             h = $0; sub(/^#+ +/, "", h); h = tolower(h)
             gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h)
             if (h in seen) { print h "-" seen[h]; seen[h]++ } else { print h; seen[h] = 1 }
         }' "$1"
}

# The link targets of a page, outside fenced blocks and code spans.
link_targets() {
    awk '/^```/ { inside = !inside; next } !inside { gsub(/`[^`]*`/, ""); print }' "$1" |
        grep -o '\]([^)[:space:]]*)' | sed 's/^](//; s/)$//' || true
}

check_links() {
    local root=$1 bad=0 n=0 page target path fragment dest
    cd "$root"
    for page in README.md CONTRIBUTING.md CHANGELOG.md docs/*.md; do
        [ -f "$page" ] || fail "$page is missing"
        while IFS= read -r target; do
            [ -n "$target" ] || continue
            case $target in [a-z]*:*) continue ;; esac  # http:, https:, mailto:
            n=$((n + 1))
            path=${target%%#*}
            fragment=
            [ "$path" = "$target" ] || fragment=${target#*#}
            if [ -z "$path" ]; then dest=$page; else dest=$(dirname "$page")/$path; fi
            if [ ! -e "$dest" ]; then
                echo "check_docs: $page: link to $target: no such file" >&2
                bad=1
            elif [ -n "$fragment" ] && ! anchors "$dest" | grep -qxF "$fragment"; then
                echo "check_docs: $page: link to $target: no heading '#$fragment' in $dest" >&2
                bad=1
            fi
        done < <(link_targets "$page")
    done
    [ "$bad" = 0 ] || exit 1
    echo "check_docs: $n relative links, all valid"
}

case ${1:-} in
synopsis) shift; [ $# -ge 2 ] || fail "usage: $0 synopsis MOXSIG DOC [--update]"; check_synopsis "$@" ;;
links) shift; [ $# -eq 1 ] || fail "usage: $0 links ROOT"; check_links "$1" ;;
*) fail "usage: $0 synopsis MOXSIG DOC [--update] | links ROOT" ;;
esac
