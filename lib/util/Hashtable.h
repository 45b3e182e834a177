#pragma once
// Chained hash table. Bucket counts come from a fixed table of primes; the
// table grows before it gets three quarters full, and every node keeps its
// key's full hash, so growing moves the nodes without hashing a key again.
// A table of pointers never deletes what they point to.
//
// The equality functor may bring its own hash (a member hash(key)); the table
// then hashes with it, so that keys it calls equal always share a bucket.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <type_traits>
#include <vector>

#include "util/String.h"

inline constexpr uint64_t hashtablePrimes[27] = {
    17,       47,       113,      383,       743,       1583,      3191,       6113,       12281,
    24499,    49019,    98507,    190063,    394981,    787333,    1574393,    3148697,    6291431,
    12382907, 26165849, 50131667, 101131577, 203007929, 406572913, 811482053, 1624299623, 3246913403,
};

template <class K>
struct hashfunction {
    uint64_t operator()(const K& key) const { return std::hash<K>{}(key); }
};

template <>
struct hashfunction<string> {
    uint64_t operator()(const string& key) const { return text(key.data()); }

    // h = h * 5 + byte over the text up to its NUL, wrapping.
    static uint64_t text(const char* p) {
        uint64_t h = 0;
        for (const unsigned char* c = reinterpret_cast<const unsigned char*>(p); c && *c; ++c) h = h * 5 + *c;
        return h;
    }
};

template <class K, class V>
struct HashNode {
    HashNode(const K& key, const V& value, uint64_t hash) : _key(key), _value(value), _hash(hash) {}

    K _key;
    V _value;
    uint64_t _hash;  // the key's full hash, taken once at insertion
};

template <class E, class K>
concept EqualityWithOwnHash = requires(const E& equals, const K& key) {
    { equals.hash(key) } -> std::convertible_to<uint64_t>;
};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
    typedef std::list<HashNode<K, V>> Bucket;

public:
    typedef HashNode<K, V> Node;

    template <bool Const>
    class Iterator {
        typedef std::conditional_t<Const, const Hashtable, Hashtable> Table;
        typedef std::conditional_t<Const, typename Bucket::const_iterator, typename Bucket::iterator> Position;

    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef std::conditional_t<Const, const Node, Node> value_type;
        typedef std::ptrdiff_t difference_type;
        typedef value_type* pointer;
        typedef value_type& reference;

        Iterator() : _h(nullptr), _p(0) {}
        operator Iterator<true>() const
            requires(!Const)
        {
            return Iterator<true>(_h, _p, _b);
        }

        reference operator*() const { return *_b; }
        pointer operator->() const { return &*_b; }
        Iterator& operator++() {
            if (++_b == _h->_buckets[_p]->end()) seek(_p + 1);
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            ++*this;
            return was;
        }
        bool operator==(const Iterator& o) const {
            return _h == o._h && _p == o._p && (_h == nullptr || _p == _h->_buckets.size() || _b == o._b);
        }

        // The index of the bucket the entry is in.
        uint64_t bucket() const { return _p; }

    private:
        friend class Hashtable;
        friend class Iterator<!Const>;
        Iterator(Table* h, uint64_t p, Position b) : _h(h), _p(p), _b(b) {}

        // The first node of the first bucket at or after p that has nodes.
        void seek(uint64_t p) {
            for (_p = p; _p < _h->_buckets.size(); ++_p) {
                if (_h->_buckets[_p] && !_h->_buckets[_p]->empty()) {
                    _b = _h->_buckets[_p]->begin();
                    return;
                }
            }
            _b = Position();
        }

        Table* _h;
        uint64_t _p;
        Position _b;
    };
    typedef Iterator<false> iterator;
    typedef Iterator<true> const_iterator;

    // Starts with the first table prime not below size (19 gives 47).
    explicit Hashtable(int size = 19, float load_factor = 0.75f)
        : _count(0), _load_factor(load_factor > 0 ? load_factor : 0.75f) {
        const uint64_t* end = std::end(hashtablePrimes);
        const uint64_t* p = std::lower_bound(std::begin(hashtablePrimes), end, static_cast<uint64_t>(size > 0 ? size : 0));
        _buckets.resize(p == end ? end[-1] : *p);
        _max_count = threshold();
    }
    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;
    virtual ~Hashtable() = default;

    // 1 when the key was added or its value replaced; 0 when the key was
    // present and replace is 0 (nothing changes).
    int insert(const K& key, const V& value, int replace) {
        if (_count + 1 >= _max_count) grow();
        uint64_t h = hashOf(key);
        std::unique_ptr<Bucket>& bucket = _buckets[h % _buckets.size()];
        if (!bucket) bucket = std::make_unique<Bucket>();
        for (Node& node : *bucket) {
            if (_equals(node._key, key)) {
                if (replace == 0) return 0;
                node._value = value;
                return 1;
            }
        }
        bucket->emplace_back(key, value, h);  // one copy of each, made in place
        ++_count;
        return 1;
    }

    // The value stored under key, or null.
    V* find(const K& key) {
        Node* node = locate(key);
        return node ? &node->_value : nullptr;
    }
    const V* find(const K& key) const {
        const Node* node = const_cast<Hashtable*>(this)->locate(key);
        return node ? &node->_value : nullptr;
    }

    // Removes the entry of key: 1, or 0 when absent.
    int erase(const K& key) {
        std::unique_ptr<Bucket>& bucket = _buckets[hashOf(key) % _buckets.size()];
        if (!bucket) return 0;
        for (auto it = bucket->begin(); it != bucket->end(); ++it) {
            if (_equals(it->_key, key)) {
                bucket->erase(it);
                --_count;
                return 1;
            }
        }
        return 0;
    }

    // Destroys every entry; the buckets stay.
    void clear() {
        for (std::unique_ptr<Bucket>& bucket : _buckets) {
            if (bucket) bucket->clear();
        }
        _count = 0;
    }

    uint64_t size() const { return _count; }
    uint64_t bucket_count() const { return _buckets.size(); }

    // Buckets in index order, each bucket's entries in insertion order.
    iterator begin() {
        iterator it(this, 0, typename Bucket::iterator());
        it.seek(0);
        return it;
    }
    iterator end() { return iterator(this, _buckets.size(), typename Bucket::iterator()); }
    const_iterator begin() const {
        const_iterator it(this, 0, typename Bucket::const_iterator());
        it.seek(0);
        return it;
    }
    const_iterator end() const { return const_iterator(this, _buckets.size(), typename Bucket::const_iterator()); }

private:
    std::vector<std::unique_ptr<Bucket>> _buckets;  // a bucket exists once a key hashed there
    uint64_t _count;
    float _load_factor;
    uint64_t _max_count;
    H _hash_function;
    E _equals;

    uint64_t hashOf(const K& key) const {
        if constexpr (EqualityWithOwnHash<E, K>) return _equals.hash(key);
        else return _hash_function(key);
    }

    uint64_t threshold() const {
        return static_cast<uint64_t>(static_cast<float>(_buckets.size()) * _load_factor);
    }

    Node* locate(const K& key) {
        std::unique_ptr<Bucket>& bucket = _buckets[hashOf(key) % _buckets.size()];
        if (!bucket) return nullptr;
        for (Node& node : *bucket) {
            if (_equals(node._key, key)) return &node;
        }
        return nullptr;
    }

    // To the next table prime; the nodes themselves move, in bucket order.
    void grow() {
        const uint64_t* end = std::end(hashtablePrimes);
        const uint64_t* p = std::lower_bound(std::begin(hashtablePrimes), end, _buckets.size() + 1);
        uint64_t size = p == end ? end[-1] : *p;
        if (size == _buckets.size()) return;
        std::vector<std::unique_ptr<Bucket>> fresh(size);
        for (std::unique_ptr<Bucket>& old : _buckets) {
            if (!old) continue;
            while (!old->empty()) {
                std::unique_ptr<Bucket>& to = fresh[old->front()._hash % size];
                if (!to) to = std::make_unique<Bucket>();
                to->splice(to->end(), *old, old->begin());
            }
        }
        _buckets.swap(fresh);
        _max_count = threshold();
    }
};
