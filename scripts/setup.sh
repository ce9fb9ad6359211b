#!/usr/bin/env bash
# Sets up everything Quorel needs on this machine, then builds and installs both packages into
# the project's virtual environment (.venv). Safe to run again: every step skips what is done.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=${QUOREL_VENV:-$root/.venv}

# 1. Debian packages: the compiler and the C++ libraries the core links.
debs=(build-essential pkg-config libopencv-dev libopencv-contrib-dev libssl-dev libpugixml-dev
      nlohmann-json3-dev libyaml-cpp-dev libgtest-dev zlib1g-dev libdeflate-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# 2. The virtual environment.
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating $venv"
  python3 -m venv "$venv"
fi
py=$venv/bin/python

# 3. Python packages, pinned. Reinstalled only when requirements.txt changes.
if ! cmp -s requirements.txt "$venv/.quorel-requirements"; then
  echo "setup: installing Python packages"
  # (This machine's pip configuration names index folders that may not exist; pip warns about
  # each of them, which says nothing about our install.)
  quiet() { "$@" 2>&1 | { grep -v "is ignored: it is neither a file nor a directory" || true; }; }
  quiet "$py" -m pip install -q --upgrade pip
  quiet "$py" -m pip install -q -r requirements.txt
  cp requirements.txt "$venv/.quorel-requirements"
fi

# 4. Build and install both packages (the inference package first: the engine builds on it).
# The build folders persist, so a rebuild compiles only what changed; nothing is rebuilt when
# no source changed since the last install.
stamp=$venv/.quorel-built
if [ ! -f "$stamp" ] || [ -n "$(find src cmake CMakeLists.txt pyproject.toml packages requirements.txt -newer "$stamp" -print -quit)" ]; then
  echo "setup: building and installing quorel-infer and quorel-engine"
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  export PATH=$venv/bin:$PATH
  "$py" -m pip install -q --no-build-isolation --no-deps ./packages/quorel-infer . 2>&1 \
    | { grep -v "is ignored: it is neither a file nor a directory" || true; }
  touch "$stamp"
fi
echo "setup: ready ($venv)"
