#pragma once

#include <QHash>
#include <QString>
#include <QVector>

// Manifest key -> digest, in insertion order, with constant-time lookup and insertion.
// Storing under a present key changes the value and keeps the entry's place.
class ManifestMap
{
public:
    struct Entry {
        QString key;
        QString digest;
    };

    // One hash lookup whether the key is new or not: manifests of 100,000 files are built
    // with this.
    void insert(const QString &key, const QString &digest)
    {
        const int before = m_index.size();
        int &slot = m_index[key];
        if (m_index.size() == before) {
            m_entries[slot].digest = digest;
            return;
        }
        slot = m_entries.size();
        m_entries.append({key, digest});
    }

    bool contains(const QString &key) const { return m_index.contains(key); }
    // The digest under key, or a null string.
    QString value(const QString &key) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.constEnd() ? QString() : m_entries.at(*it).digest;
    }
    // The digest under key, or null when absent (valid until the map changes).
    const QString *find(const QString &key) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.constEnd() ? nullptr : &m_entries.at(*it).digest;
    }
    // Removes key (linear in the number of entries; rare).
    void remove(const QString &key)
    {
        const auto it = m_index.constFind(key);
        if (it == m_index.constEnd())
            return;
        m_entries.remove(*it);
        m_index.clear();
        for (int i = 0; i < m_entries.size(); ++i)
            m_index.insert(m_entries.at(i).key, i);
    }
    void clear()
    {
        m_entries.clear();
        m_index.clear();
    }
    void reserve(int n)
    {
        m_entries.reserve(n);
        m_index.reserve(n);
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
    QVector<Entry> m_entries;
    QHash<QString, int> m_index;
};
