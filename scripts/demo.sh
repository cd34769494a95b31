#!/usr/bin/env bash
# The demo command: installs the extension into .venv and trains a small
# multi-layer perceptron with it (examples/train_mlp.py).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

export PATH=$VENV/bin:$PATH
DEMO=$PEXAL_ROOT/examples/train_mlp.py

lock_build_tree
pip_install_reusing_release
cd "$PEXAL_ROOT"
exec "$VENV_PY" "$DEMO" "$@"
