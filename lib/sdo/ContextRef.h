#pragma once
// A member that holds one reference on a data object: reset() takes a
// reference on the new object before it releases the old one, and the
// destructor releases what it holds.
template <class X>
class ContextRef {
public:
    ContextRef() = default;
    explicit ContextRef(X* p) { reset(p); }
    ~ContextRef() { reset(nullptr); }
    ContextRef(const ContextRef&) = delete;
    ContextRef& operator=(const ContextRef&) = delete;

    X* get() const { return p_; }
    X* operator->() const { return p_; }
    X& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void reset(X* p) {
        if (p == p_)
            return;
        if (p != nullptr)
            p->get_ref("ContextRef::reset");
        X* old = p_;
        p_ = p;
        if (old != nullptr)
            old->rel_ref("ContextRef::reset");
    }

private:
    X* p_ = nullptr;
};
