// The server's files as the client's list shows them: sorted as a person
// reads, each row keeping the entry's bytes, which go back to the server
// unchanged whatever the row shows.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <string>
#include <vector>

class CFileListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Rows come in at the end; Sort puts them in their places, once for a
    // whole list rather than once a row.
    void Append(const std::string& entry);
    void Sort();
    void Clear();

    const std::string& Entry(int row) const { return m_rows[size_t(row)].entry; }
    int Count() const { return int(m_rows.size()); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Without regard to case, as the toolkit's sorted list box orders; names
    // equal apart from case keep a fixed order.
    static bool Before(const QString& a, const QString& b);

private:
    struct SRow {
        QString text;
        std::string entry;
    };
    std::vector<SRow> m_rows;
    bool m_bSorted = true;
};
