#!/usr/bin/env bash
# Checks that the module exports exactly its entry and its ACL functions:
# everything else of ours must stay hidden.
set -euo pipefail
module=$1
expected="posixacl_xattr_acl_delete_def_file
posixacl_xattr_acl_get_fd
posixacl_xattr_acl_get_file
posixacl_xattr_acl_set_fd
posixacl_xattr_acl_set_file
velto_init_module"
# Defined dynamic symbols, less the ELF bookkeeping ones the linker adds.
actual=$(nm -D --defined-only "$module" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
extra=$(comm -13 <(echo "$expected") <(echo "$actual"))
if [ -n "$missing" ] || [ -n "$extra" ]; then
  echo "exports of $module differ"
  [ -z "$missing" ] || echo "missing: $missing"
  [ -z "$extra" ] || echo "unexpected: $extra"
  exit 1
fi
echo "1 passed, 0 failed"
