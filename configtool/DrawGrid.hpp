#pragma once

#include <QTableView>

#include <functional>

class QPainter;
class TDrawGridModel;

// An owner-drawn grid of ColCount x RowCount cells whose first column and
// first row are fixed: shown with the button face, never selected; the fixed
// row is the view's header, so it stays in place while the rows scroll. The owner
// draws every cell (OnDrawCell), may refuse the selection of a cell
// (OnSelectCell) and hears the keys the grid receives (OnKeyDown) and every
// change of its client size (OnResize). The selected cell is the view's
// current index; Col() and Row() count the fixed column and row.
//
// GUI thread only.
class TDrawGrid : public QTableView {
public:
    TDrawGrid(int colCount, int rowCount, QWidget* parent = nullptr);
    ~TDrawGrid() override;

    // Draws the content of one cell on a background the grid has filled.
    std::function<void(QPainter& painter, int col, int row, const QRect& rect)> OnDrawCell;
    // The text of a cell as the grid reports it (accessibility, tests).
    std::function<QString(int col, int row)> OnCellText;
    // False refuses the selection of a (non-fixed) cell; unset allows all.
    std::function<bool(int col, int row)> OnSelectCell;
    // A key pressed in the grid, before the grid's own navigation.
    std::function<void(int key)> OnKeyDown;
    std::function<void()> OnResize;

    int ColCount() const;
    int RowCount() const;
    int Col() const;
    int Row() const;
    // Selects the cell when it is not fixed and OnSelectCell agrees.
    bool SelectCell(int col, int row);
    bool CanSelect(int col, int row) const;

    int ColWidth(int col) const { return columnWidth(col); }
    void SetColWidth(int col, int width) { setColumnWidth(col, width); }
    int RowHeight(int row) const;
    void SetDefaultRowHeight(int height);
    // Width of the area the cells are drawn in.
    int ClientWidth() const;
    // Redraws every cell (after the owner's data changed).
    void Invalidate();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    TDrawGridModel* model_;
};
