#include "app/shell/rich_text_export.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QClipboard>
#include <QMimeData>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>
#include <QTextEdit>

#include <cmath>
#include <memory>

namespace velnor {

namespace {

std::string trimmed(const std::string& text) {
    const char* blank = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blank);
    return text.substr(first, last - first + 1);
}

void appendEscaped(std::string& out, const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\\' || u == '{' || u == '}') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u == 0x2029 || u == '\n') {
            out += "\\line ";
        } else if (u == '\t') {
            out += "\\tab ";
        } else if (u >= 0x20 && u < 0x80) {
            out += static_cast<char>(u);
        } else if (u >= 0x80) {
            // RTF wants a signed 16-bit number; "?" is what older readers show.
            out += "\\u" + std::to_string(static_cast<int16_t>(u)) + "?";
        }
    }
}

// A copy laid out at 72 dots per inch on a page of the text frame, so that
// the layout's page breaks are the PDF's.
std::unique_ptr<QTextDocument> paginated(const QTextDocument& text, QPagedPaintDevice* device) {
    std::unique_ptr<QTextDocument> copy(text.clone());
    if (device) copy->documentLayout()->setPaintDevice(device);
    copy->setDocumentMargin(0);
    copy->setPageSize(QSizeF(RichTextPageGeometry::kFrameWidth, RichTextPageGeometry::kFrameHeight));
    return copy;
}

void configure(QPdfWriter& writer) {
    writer.setResolution(72);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                     QMarginsF(RichTextPageGeometry::kInset, RichTextPageGeometry::kInset,
                                               RichTextPageGeometry::kInset, RichTextPageGeometry::kInset),
                                     QPageLayout::Point));
    writer.setCreator(QStringLiteral("Velnor"));
}

}  // namespace

std::string sanitizedExportFileName(const std::string& title, const std::string& fallback) {
    std::string name = trimmed(title);
    if (name.empty()) name = fallback;
    for (char& c : name) {
        switch (c) {
            case '/': case '\\': case '?': case '%': case '*': case '|': case '"': case '<': case '>': case ':':
                c = '-';
                break;
            default: break;
        }
    }
    return name;
}

std::string writeRTF(const QTextDocument& text) {
    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1";
    // Font and colour tables from what the text uses.
    std::vector<QString> fonts;
    std::vector<QColor> colours;
    const auto fontIndex = [&](const QString& family) {
        for (size_t i = 0; i < fonts.size(); ++i)
            if (fonts[i] == family) return static_cast<int>(i);
        fonts.push_back(family);
        return static_cast<int>(fonts.size() - 1);
    };
    const auto colourIndex = [&](const QColor& colour) {
        for (size_t i = 0; i < colours.size(); ++i)
            if (colours[i] == colour) return static_cast<int>(i + 1);
        colours.push_back(colour);
        return static_cast<int>(colours.size());
    };
    std::string body;
    const QFont defaultFont = text.defaultFont();
    for (QTextBlock block = text.begin(); block.isValid(); block = block.next()) {
        body += "\\pard";
        const Qt::Alignment alignment = block.blockFormat().alignment();
        if (alignment & Qt::AlignHCenter) body += "\\qc";
        else if (alignment & Qt::AlignRight) body += "\\qr";
        else if (alignment & Qt::AlignJustify) body += "\\qj";
        const QTextBlockFormat bf = block.blockFormat();
        if (bf.topMargin() > 0) body += "\\sb" + std::to_string(std::lround(bf.topMargin() * 20));
        if (bf.bottomMargin() > 0) body += "\\sa" + std::to_string(std::lround(bf.bottomMargin() * 20));
        body += ' ';
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid()) continue;
            const QTextCharFormat f = fragment.charFormat();
            const QFont font = f.font();
            body += "{";
            body += "\\f" + std::to_string(fontIndex(font.family().isEmpty() ? defaultFont.family() : font.family()));
            const double points = font.pointSizeF() > 0 ? font.pointSizeF() : defaultFont.pointSizeF();
            if (points > 0) body += "\\fs" + std::to_string(std::lround(points * 2));
            if (font.bold()) body += "\\b";
            if (font.italic()) body += "\\i";
            if (font.underline()) body += "\\ul";
            if (font.strikeOut()) body += "\\strike";
            if (f.hasProperty(QTextFormat::ForegroundBrush))
                body += "\\cf" + std::to_string(colourIndex(f.foreground().color()));
            body += ' ';
            appendEscaped(body, fragment.text());
            body += "}";
        }
        body += "\\par\n";
    }
    out += "{\\fonttbl";
    if (fonts.empty()) fonts.push_back(defaultFont.family());
    for (size_t i = 0; i < fonts.size(); ++i) {
        out += "{\\f" + std::to_string(i) + "\\fnil ";
        appendEscaped(out, fonts[i]);
        out += ";}";
    }
    out += "}";
    if (!colours.empty()) {
        out += "{\\colortbl;";
        for (const QColor& c : colours)
            out += "\\red" + std::to_string(c.red()) + "\\green" + std::to_string(c.green()) + "\\blue" +
                   std::to_string(c.blue()) + ";";
        out += "}";
    }
    out += "\n" + body + "}";
    return out;
}

std::optional<std::vector<uint8_t>> richTextDocumentData(const QTextDocument& text, RichTextDocumentType type) {
    if (text.characterCount() <= 1) return std::nullopt;  // only the closing paragraph separator
    QByteArray bytes;
    switch (type) {
        case RichTextDocumentType::rtf:
        case RichTextDocumentType::wordDocument: bytes = QByteArray::fromStdString(writeRTF(text)); break;
        case RichTextDocumentType::html: bytes = text.toHtml().toUtf8(); break;
        case RichTextDocumentType::openDocument: {
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QTextDocumentWriter writer(&buffer, "ODF");
            if (!writer.write(&text)) return std::nullopt;
            break;
        }
    }
    if (bytes.isEmpty()) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

int richTextPageCount(const QTextDocument& text) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    configure(writer);
    return paginated(text, &writer)->pageCount();
}

std::vector<uint8_t> renderAttributedStringPDF(const QTextDocument& text) {
    if (text.characterCount() <= 1) throw RichTextPDFExportException{};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) throw RichTextPDFExportException{};
    {
        QPdfWriter writer(&buffer);
        configure(writer);
        const auto layout = paginated(text, &writer);
        const int pages = layout->pageCount();
        if (pages < 1) throw RichTextPDFExportException{};
        QPainter painter;
        if (!painter.begin(&writer)) throw RichTextPDFExportException{};
        const double height = RichTextPageGeometry::kFrameHeight;
        for (int page = 0; page < pages; ++page) {
            if (page > 0 && !writer.newPage()) {
                painter.end();
                throw RichTextPDFExportException{};
            }
            painter.save();
            const QRectF frame(0, page * height, RichTextPageGeometry::kFrameWidth, height);
            painter.translate(0, -page * height);
            painter.setClipRect(frame);
            QAbstractTextDocumentLayout::PaintContext context;
            context.clip = frame;
            layout->documentLayout()->draw(&painter, context);
            painter.restore();
        }
        painter.end();
    }
    if (bytes.isEmpty()) throw RichTextPDFExportException{};
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void appendExportHeader(const RichTextExportHeader& header, QTextDocument& text) {
    QTextCursor cursor(&text);
    cursor.movePosition(QTextCursor::End);
    const auto paragraph = [&](const std::string& content, double size, bool bold, double before, double after,
                               double lineSpacing) {
        QTextBlockFormat block;
        block.setTopMargin(before);
        block.setBottomMargin(after);
        if (lineSpacing > 0) block.setLineHeight(lineSpacing, QTextBlockFormat::LineDistanceHeight);
        QTextCharFormat format;
        QFont font = text.defaultFont();
        font.setPointSizeF(size);
        font.setBold(bold);
        format.setFont(font);
        if (!cursor.atBlockStart() || cursor.block().length() > 1) cursor.insertBlock();
        cursor.setBlockFormat(block);
        cursor.insertText(QString::fromStdString(content), format);
    };
    paragraph(trimmed(header.title) + "\n", 22, true, 0, 8, 0);
    paragraph("Client: " + header.clientName, 11, false, 0, 2, 2);
    paragraph("Session date: " + header.sessionDate, 11, false, 0, 18, 2);
    cursor.insertBlock();
}

bool copyRichText(const QTextDocument& text, QClipboard& clipboard) {
    if (text.characterCount() <= 1) return false;
    auto mime = std::make_unique<QMimeData>();
    mime->setText(text.toPlainText());
    if (auto rtf = richTextDocumentData(text, RichTextDocumentType::rtf)) {
        const QByteArray bytes(reinterpret_cast<const char*>(rtf->data()), static_cast<qsizetype>(rtf->size()));
        mime->setData(QStringLiteral("text/rtf"), bytes);
        mime->setData(QStringLiteral("application/rtf"), bytes);
    }
    mime->setHtml(text.toHtml());
    clipboard.setMimeData(mime.release());
    return true;
}

bool copySelectedRichText(const QTextEdit& view, QClipboard& clipboard) {
    const QTextCursor cursor = view.textCursor();
    if (!cursor.hasSelection() || !view.document()) return false;
    if (cursor.selectionEnd() > view.document()->characterCount()) return false;
    QTextDocument selected;
    selected.setDefaultFont(view.document()->defaultFont());
    QTextCursor into(&selected);
    into.insertFragment(cursor.selection());
    return copyRichText(selected, clipboard);
}

}  // namespace velnor
