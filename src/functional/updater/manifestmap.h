#pragma once

#include <QHash>
#include <QString>
#include <QVector>

#include <vector>

// Manifest key -> digest, in insertion order, with constant-time lookup and insertion.
// Storing under a present key changes the value and keeps the entry's place.
class ManifestMap
{
public:
    struct Entry {
        QString key;
        QString digest;
    };

    // One probe sequence whether the key is new or not: manifests of 100,000 files are built
    // with this.
    void insert(const QString &key, const QString &digest)
    {
        if ((m_entries.size() + 1) * 2 > int(m_slots.size()))
            rehash(m_entries.size() + 1);
        const uint hash = hashOf(key);
        int &slot = m_slots[slotOf(key, hash)];
        if (slot >= 0) {
            m_entries[slot].digest = digest;
            return;
        }
        slot = m_entries.size();
        m_entries.append({key, digest});
        m_hashes.push_back(hash);
    }

    bool contains(const QString &key) const { return indexOf(key) >= 0; }
    // The digest under key, or a null string.
    QString value(const QString &key) const
    {
        const int i = indexOf(key);
        return i < 0 ? QString() : m_entries.at(i).digest;
    }
    // The digest under key, or null when absent (valid until the map changes).
    const QString *find(const QString &key) const
    {
        const int i = indexOf(key);
        return i < 0 ? nullptr : &m_entries.at(i).digest;
    }
    // Removes key (linear in the number of entries; rare).
    void remove(const QString &key)
    {
        const int i = indexOf(key);
        if (i < 0)
            return;
        m_entries.remove(i);
        m_hashes.erase(m_hashes.begin() + i);
        rehash(m_entries.size());
    }
    void clear()
    {
        m_entries.clear();
        m_hashes.clear();
        m_slots.clear();
    }
    void reserve(int n)
    {
        m_entries.reserve(n);
        m_hashes.reserve(size_t(n));
        if (n * 2 > int(m_slots.size()))
            rehash(n);
    }

    int size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.isEmpty(); }
    const QVector<Entry> &entries() const { return m_entries; }
    QVector<Entry>::const_iterator begin() const { return m_entries.cbegin(); }
    QVector<Entry>::const_iterator end() const { return m_entries.cend(); }

    bool operator==(const ManifestMap &other) const
    {
        if (m_entries.size() != other.m_entries.size())
            return false;
        for (int i = 0; i < m_entries.size(); ++i)
            if (m_entries[i].key != other.m_entries[i].key ||
                m_entries[i].digest != other.m_entries[i].digest)
                return false;
        return true;
    }

private:
    // The index is open addressing with linear probing over a power-of-two table kept at most
    // half full: a lookup touches one or two slots, and nothing is allocated per entry (a
    // node-based hash allocated, and at the end freed, one node per key). The seed is the one
    // QHash uses, so a manifest cannot be made of keys that all collide.
    static uint hashOf(const QString &key) { return qHash(key, qGlobalQHashSeed()); }
    // The slot holding key, or the empty slot where it would go.
    int slotOf(const QString &key, uint hash) const
    {
        const int mask = int(m_slots.size()) - 1;
        for (int i = int(hash) & mask;; i = (i + 1) & mask) {
            const int entry = m_slots[size_t(i)];
            if (entry < 0 || (m_hashes[size_t(entry)] == hash && m_entries.at(entry).key == key))
                return i;
        }
    }
    int indexOf(const QString &key) const
    {
        return m_slots.empty() ? -1 : m_slots[size_t(slotOf(key, hashOf(key)))];
    }
    // Sizes the table for `count` entries and files every entry again.
    void rehash(int count)
    {
        size_t size = 16;
        while (size < size_t(count) * 2)
            size *= 2;
        m_slots.assign(size, -1);
        for (int i = 0; i < m_entries.size(); ++i)
            m_slots[size_t(slotOf(m_entries.at(i).key, m_hashes[size_t(i)]))] = i;
    }

    QVector<Entry> m_entries;
    std::vector<uint> m_hashes; // of each entry's key
    std::vector<int> m_slots;   // entry index, or -1
};
