/*
 * Draws every picture of the tool with QPainter on transparent pixmaps. The private Draw paints
 * one of six shapes, chosen by index, on a square pixmap of the asked size. The token shape comes
 * from DrawToken, which the tree image, the application icon and the logo all share. AppIcon
 * collects the token at five sizes into one QIcon. TreeImage clamps its index and draws at 16
 * pixels. Logo puts the token beside two lines of text on a fixed 130 x 59 pixmap.
 */
#include "tool/ui/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace kv::tool::ui {
namespace {

// A token: a rounded body with a connector and a key hole.
void DrawToken(QPainter& p, const QRectF& r, const QColor& body) {
    // Every measure is a fraction of the rectangle. For a 16-pixel icon the pen is 16/24 ≈ 0.67 px
    // and the body is about 9.9 x 9 px.
    const qreal w = r.width(), h = r.height();
    p.setPen(QPen(body.darker(160), w / 24));
    p.setBrush(QColor(0xC8, 0xCC, 0xD2));
    // The connector is drawn before the body. The body's right edge (0.66 w) overlaps the
    // connector's left edge (0.62 w), so the body covers the join.
    p.drawRect(QRectF(r.left() + w * 0.62, r.top() + h * 0.34, w * 0.34, h * 0.32));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(r.left() + w * 0.04, r.top() + h * 0.22, w * 0.62, h * 0.56), w * 0.12,
                      w * 0.12);
    // The key hole is drawn last and without a pen, so it sits on the body with no outline. Its
    // centre at 0.24 w lies inside the body.
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(r.left() + w * 0.24, r.center().y()), w * 0.08, w * 0.08);
}

// Indexes 0 to 4 each have their own branch; any other index falls to the key in the default
// branch.
QPixmap Draw(int size, int index) {
    QPixmap pm(size, size);
    // A new QPixmap holds undefined pixels, so it is filled first; the corners around each shape
    // stay transparent.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, size, size);
    const qreal s = size;
    switch (index) {
        case 0:
            DrawToken(p, r, QColor(0x1F, 0x6F, 0xB8));
            break;
        case 1: {  // certificate: a sheet with a seal
            p.setPen(QPen(QColor(0x55, 0x55, 0x55), s / 16));
            p.setBrush(QColor(0xFF, 0xF8, 0xE1));
            p.drawRect(QRectF(s * 0.1, s * 0.12, s * 0.8, s * 0.62));
            p.drawLine(QPointF(s * 0.2, s * 0.3), QPointF(s * 0.7, s * 0.3));
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xD3, 0x2F, 0x2F));
            p.drawEllipse(QPointF(s * 0.66, s * 0.66), s * 0.16, s * 0.16);
            break;
        }
        case 2: {  // application: a window
            p.setPen(QPen(QColor(0x2E, 0x7D, 0x32), s / 16));
            p.setBrush(QColor(0xE8, 0xF5, 0xE9));
            p.drawRect(QRectF(s * 0.1, s * 0.15, s * 0.8, s * 0.7));
            p.setBrush(QColor(0x2E, 0x7D, 0x32));
            p.drawRect(QRectF(s * 0.1, s * 0.15, s * 0.8, s * 0.18));
            break;
        }
        case 3: {  // container: a box
            p.setPen(QPen(QColor(0x8D, 0x6E, 0x63), s / 16));
            p.setBrush(QColor(0xFF, 0xCC, 0x80));
            p.drawRect(QRectF(s * 0.12, s * 0.3, s * 0.76, s * 0.58));
            p.drawRect(QRectF(s * 0.06, s * 0.14, s * 0.88, s * 0.18));
            break;
        }
        case 4: {  // file: a sheet with a folded corner
            QPainterPath path;
            path.moveTo(s * 0.2, s * 0.08);
            path.lineTo(s * 0.62, s * 0.08);
            path.lineTo(s * 0.82, s * 0.28);
            path.lineTo(s * 0.82, s * 0.92);
            path.lineTo(s * 0.2, s * 0.92);
            path.closeSubpath();
            p.setPen(QPen(QColor(0x60, 0x60, 0x60), s / 16));
            p.setBrush(Qt::white);
            p.drawPath(path);
            break;
        }
        default: {  // public key: a key
            // The key's strokes use twice the pen width of the other shapes, so the thin key still
            // reads at 16 px.
            p.setPen(QPen(QColor(0xF9, 0xA8, 0x25), s / 8));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(s * 0.3, s * 0.5), s * 0.17, s * 0.17);
            p.drawLine(QPointF(s * 0.47, s * 0.5), QPointF(s * 0.92, s * 0.5));
            p.drawLine(QPointF(s * 0.8, s * 0.5), QPointF(s * 0.8, s * 0.7));
            break;
        }
    }
    return pm;
}

}  // namespace

QIcon AppIcon() {
    QIcon icon;
    // The same token at five sizes, so the platform picks the closest one for the title bar and
    // the tray.
    for (int size : {16, 22, 32, 48, 64}) icon.addPixmap(Draw(size, 0));
    return icon;
}

// Indexes below 0 or above 5 draw the token. Index 5 itself reaches Draw's default branch, the
// key.
QIcon TreeImage(int index) { return QIcon(Draw(16, index < 0 || index > 5 ? 0 : index)); }

QPixmap Logo() {
    // The fixed size matches the QSize that the main window gives the logo's label.
    QPixmap pm(130, 59);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // A 44-pixel token at x = 2 ends at x = 46, which leaves the text column from x = 50 to the
    // right edge at 130.
    DrawToken(p, QRectF(2, 8, 44, 44), QColor(0x1F, 0x6F, 0xB8));
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(22);
    p.setFont(f);
    p.setPen(QColor(0x1F, 0x6F, 0xB8));
    p.drawText(QRectF(50, 4, 80, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Kalvio"));
    f.setBold(false);
    f.setPixelSize(12);
    p.setFont(f);
    p.setPen(QColor(0x55, 0x55, 0x55));
    p.drawText(QRectF(50, 32, 80, 20), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("UKey"));
    return pm;
}

}  // namespace kv::tool::ui
