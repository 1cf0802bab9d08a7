// Reference counting shared by every object that crosses the browser engine:
// the engine keeps a reference while it needs an object, and the object
// deletes itself when its last reference goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

class CefBase {
public:
    virtual int AddRef() = 0;
    virtual int Release() = 0;
    virtual int GetRefCt() = 0;

protected:
    virtual ~CefBase() = default;
};

// Atomic count starting at zero.
class CefRefCount {
public:
    int AddRef() { return ++count_; }
    int Release() { return --count_; }
    int GetRefCt() const { return count_.load(); }

private:
    std::atomic<int> count_{0};
};

// Gives a class the three counting operations of all its CefBase bases.
#define IMPLEMENT_REFCOUNTING(ClassName)                  \
public:                                                   \
    int AddRef() override { return refct_.AddRef(); }     \
    int Release() override {                              \
        const int count = refct_.Release();               \
        if (count == 0) delete this;                      \
        return count;                                     \
    }                                                     \
    int GetRefCt() override { return refct_.GetRefCt(); } \
                                                          \
private:                                                  \
    CefRefCount refct_

template <class T>
class CefRefPtr {
public:
    CefRefPtr() = default;
    CefRefPtr(std::nullptr_t) {}  // NOLINT
    CefRefPtr(T* p) : ptr_(p) {   // NOLINT
        if (ptr_) ptr_->AddRef();
    }
    CefRefPtr(const CefRefPtr& other) : CefRefPtr(other.ptr_) {}
    template <class U>
    CefRefPtr(const CefRefPtr<U>& other) : CefRefPtr(other.get()) {}  // NOLINT
    CefRefPtr(CefRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ~CefRefPtr() {
        if (ptr_) ptr_->Release();
    }
    CefRefPtr& operator=(CefRefPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    friend bool operator==(const CefRefPtr& a, const CefRefPtr& b) { return a.ptr_ == b.ptr_; }
    friend bool operator==(const CefRefPtr& a, std::nullptr_t) { return a.ptr_ == nullptr; }

private:
    T* ptr_ = nullptr;
};

// A lock that the same thread may take again, as the engine's own lock.
class CefCriticalSection {
public:
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};
