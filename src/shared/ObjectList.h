#pragma once
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

// An owning list of records: the list holds its items and frees them with itself. Items keep
// their address for the life of the list (appending never moves an item).
template <class T>
class TObjectList {
    using Store = std::vector<std::unique_ptr<T>>;

public:
    template <class Base, class Ref>
    class Iter {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::remove_reference_t<Ref>*;
        using reference = Ref;

        Iter() = default;
        explicit Iter(Base it) : FIt(it) {}
        Ref operator*() const { return **FIt; }
        pointer operator->() const { return FIt->get(); }
        Iter& operator++() {
            ++FIt;
            return *this;
        }
        Iter operator++(int) {
            Iter t = *this;
            ++FIt;
            return t;
        }
        Iter& operator--() {
            --FIt;
            return *this;
        }
        Iter& operator+=(difference_type n) {
            FIt += n;
            return *this;
        }
        Iter operator+(difference_type n) const { return Iter(FIt + n); }
        difference_type operator-(const Iter& o) const { return FIt - o.FIt; }
        Ref operator[](difference_type n) const { return *FIt[n]; }
        bool operator==(const Iter& o) const { return FIt == o.FIt; }
        auto operator<=>(const Iter& o) const { return FIt <=> o.FIt; }

    private:
        Base FIt{};
    };
    using iterator = Iter<typename Store::iterator, T&>;
    using const_iterator = Iter<typename Store::const_iterator, const T&>;

    TObjectList() = default;
    TObjectList(TObjectList&&) noexcept = default;
    TObjectList& operator=(TObjectList&&) noexcept = default;
    TObjectList(const TObjectList&) = delete;
    TObjectList& operator=(const TObjectList&) = delete;

    // Every list of the program owns its records.
    static constexpr bool OwnsObjects() { return true; }

    size_t Count() const { return FItems.size(); }
    bool Empty() const { return FItems.empty(); }
    T& operator[](size_t i) { return *FItems[i]; }
    const T& operator[](size_t i) const { return *FItems[i]; }

    // Takes ownership of the item and returns it.
    T& Add(std::unique_ptr<T> item) {
        FItems.push_back(std::move(item));
        return *FItems.back();
    }
    // Appends a new record made by its default constructor.
    T& Add() { return Add(std::make_unique<T>()); }

    void Clear() { FItems.clear(); }
    void Reserve(size_t n) { FItems.reserve(n); }

    iterator begin() { return iterator(FItems.begin()); }
    iterator end() { return iterator(FItems.end()); }
    const_iterator begin() const { return const_iterator(FItems.begin()); }
    const_iterator end() const { return const_iterator(FItems.end()); }

private:
    Store FItems;
};

}  // namespace qv
