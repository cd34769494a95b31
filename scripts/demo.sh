#!/usr/bin/env bash
# The demo command: installs the extension into .venv and trains a small
# multi-layer perceptron with it (examples/train_mlp.py).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

export PATH=$VENV/bin:$PATH
DEMO=$PEXAL_ROOT/examples/train_mlp.py

if ! python_module_exists || [[ ! -f $DEMO ]]; then
  say "the demo arrives with the Python module pexal_core (examples/train_mlp.py); nothing to show yet"
  exit 0
fi
lock_build_tree
pip_install_reusing_release
cd "$PEXAL_ROOT"
exec "$VENV_PY" "$DEMO" "$@"
