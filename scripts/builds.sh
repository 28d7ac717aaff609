# The builds the scripts make, in one place: each one's folder, compiler and CMake options.
# scripts/setup.sh configures and builds them by name, and the test command configures every one
# (scripts/check-builds.sh), so a change that breaks a build the tests do not use still fails it.
#
# select_build <run|bench|fuzz|test>: sets BUILD_DIR, BUILD_CC and BUILD_CXX (empty where the build
# takes any compiler) and the array BUILD_OPTIONS; returns 1 for an unknown name.
KAVREL_BUILDS=(run bench fuzz test)

select_build() {
  BUILD_CC="" BUILD_CXX=""
  case $1 in
    run)
      # The local edition: optimised, with line tables for a readable backtrace.
      BUILD_DIR=build
      BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVREL_TESTS=OFF)
      ;;
    bench)
      BUILD_DIR=build-bench
      BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=Release -DKAVREL_BENCH=ON -DKAVREL_TESTS=OFF)
      ;;
    fuzz | test)
      # clang: libFuzzer comes with it, and it compiles this code base markedly faster than gcc
      # under the sanitizers. Line tables are all the sanitizers need for their reports, and
      # build much faster than full -g.
      BUILD_CC=clang BUILD_CXX=clang++
      BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKAVREL_SANITIZE=ON
                     -DKAVREL_FUZZ=ON)
      if [ "$1" = fuzz ]; then
        BUILD_DIR=build-fuzz
        BUILD_OPTIONS+=(-DKAVREL_TESTS=OFF)
      else
        BUILD_DIR=build-test
        BUILD_OPTIONS+=(-DKAVREL_TESTS=ON)
      fi
      ;;
    *) return 1 ;;
  esac
}

# build_env <command...>: runs the command with the selected build's compiler; a build that names
# none takes the caller's CC and CXX, or CMake's default.
build_env() {
  if [ -n "$BUILD_CC" ]; then
    CC=$BUILD_CC CXX=$BUILD_CXX "$@"
  else
    "$@"
  fi
}
