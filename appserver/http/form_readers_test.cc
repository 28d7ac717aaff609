// The form readers (url-encoded values, multipart parts) against bodies built to make them
// allocate: a reader that keeps every pair or every part shows up here as bytes allocated, which
// does not depend on how fast or loaded the machine is.
//
// Every operator new and delete of this test program is replaced below by one that counts the
// bytes asked for on the calling thread while a count is open. All of them allocate with malloc,
// so the sanitizers still see matching allocations and releases.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "appserver/http/multipart.h"
#include "appserver/http/request.h"

namespace {

thread_local size_t* allocation_count = nullptr;

void* CountedAlloc(std::size_t n, std::size_t align = 0) {
  if (allocation_count != nullptr) *allocation_count += n;
  if (n == 0) n = 1;
  if (align > alignof(std::max_align_t)) {
    return std::aligned_alloc(align, (n + align - 1) / align * align);
  }
  return std::malloc(n);
}

void* CountedAllocOrThrow(std::size_t n, std::size_t align = 0) {
  void* p = CountedAlloc(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Bytes that `f` asks operator new for on this thread.
template <typename F>
size_t BytesAllocatedBy(F&& f) {
  size_t count = 0;
  allocation_count = &count;
  f();
  allocation_count = nullptr;
  return count;
}

}  // namespace

void* operator new(std::size_t n) { return CountedAllocOrThrow(n); }
void* operator new[](std::size_t n) { return CountedAllocOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return CountedAllocOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return CountedAllocOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAlloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAlloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace kavrel::http {
namespace {

constexpr size_t kBodyBytes = size_t{4} << 20;

TEST(FormReaders, FindingOneFormValueDoesNotBuildEveryPair) {
  // Two million pairs without a value, then the one the language middleware looks for.
  std::string body;
  body.reserve(kBodyBytes + 16);
  while (body.size() < kBodyBytes) body += "&a";
  body += "&lang=ko";
  const Request r("POST", "/x", {{"Content-Type", "application/x-www-form-urlencoded"}},
                  std::move(body));
  std::string lang;
  const size_t allocated = BytesAllocatedBy([&] { lang = r.FormValue("lang"); });
  EXPECT_EQ(lang, "ko");
  // A few small texts, whatever the body.
  EXPECT_LT(allocated, 64 * 1024);
}

TEST(FormReaders, MultipartBodiesOfManyPartsAreRefusedEarly) {
  // Parts without headers or content, about ten bytes each: four hundred thousand of them.
  std::string body = "--zz";
  while (body.size() < kBodyBytes) body += "\r\n\r\n\r\n--zz";
  body += "--\r\n";
  absl::StatusOr<std::vector<FormPart>> parts = absl::InternalError("not run");
  const size_t allocated = BytesAllocatedBy([&] { parts = ParseMultipart(body, "zz"); });
  EXPECT_FALSE(parts.ok());
  // No more than the parts a form may have, each empty.
  EXPECT_LT(allocated, 1024 * 1024);
}

TEST(FormReaders, AFormHoldsAtMostAThousandParts) {
  for (size_t n : {kMaxFormParts, kMaxFormParts + 1}) {
    std::string body = "--zz";
    for (size_t i = 0; i < n; ++i) {
      body += "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--zz";
    }
    body += "--\r\n";
    absl::StatusOr<std::vector<FormPart>> parts = ParseMultipart(body, "zz");
    EXPECT_EQ(parts.ok(), n <= kMaxFormParts) << n << " parts: " << parts.status();
    if (parts.ok()) EXPECT_EQ(parts->size(), n);
  }
}

}  // namespace
}  // namespace kavrel::http
