// The window in the user's language. ctest runs this program under LANG=en_US.UTF-8,
// ru_RU.UTF-8 and C, with VARDEX_TEST_LANGUAGE naming the language to expect ("en" or "ru").
#include "WindowFixture.h"

#include "app/Language.h"
#include "notify/DBusNotifier.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QMenu>
#include <QPaintEngine>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QToolButton>

namespace {

const bool GEnglish = qEnvironmentVariable("VARDEX_TEST_LANGUAGE") == QLatin1String("en");
// The user's own data may be in any language.
const QString GUserName = QStringLiteral("Сервер");

// Catches the texts a widget paints.
class TTextDevice : public QPaintDevice, public QPaintEngine {
public:
    QPaintEngine* paintEngine() const override { return const_cast<TTextDevice*>(this); }
    int metric(PaintDeviceMetric AMetric) const override
    {
        const int Values[] = { 500, 300, 130, 80, 1, 32, 96, 96, 96, 96 };
        return AMetric <= PdmPhysicalDpiY ? Values[AMetric - PdmWidth] : QPaintDevice::metric(AMetric);
    }
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override { }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { }
    void drawPath(const QPainterPath&) override { }
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override { }
    void drawTextItem(const QPointF&, const QTextItem& AItem) override { Texts << AItem.text(); }
    Type type() const override { return QPaintEngine::User; }
    QStringList Texts;
};

// Every text the window shows: widgets, menus and actions (the tray menu's too), the list's
// headers, rows and tooltips, the editor's headers, the status bar and the painted chart.
QStringList WindowTexts(TfmMain& AWindow)
{
    QStringList Texts { AWindow.windowTitle(), AWindow.statusBar()->currentMessage() };
    for (QWidget* Widget : AWindow.findChildren<QWidget*>()) {
        Texts << Widget->windowTitle() << Widget->toolTip() << Widget->statusTip() << Widget->whatsThis();
        if (auto* Menu = qobject_cast<QMenu*>(Widget))
            Texts << Menu->title();
    }
    for (QAction* Action : AWindow.findChildren<QAction*>())
        Texts << Action->text() << Action->toolTip() << Action->statusTip() << Action->iconText();
    for (QTreeWidget* Tree : AWindow.findChildren<QTreeWidget*>()) {
        QList<QTreeWidgetItem*> Items { Tree->headerItem() };
        for (int Row = 0; Row < Tree->topLevelItemCount(); ++Row)
            Items << Tree->topLevelItem(Row);
        for (QTreeWidgetItem* Item : Items)
            for (int Column = 0; Column < Tree->columnCount(); ++Column)
                Texts << Item->text(Column) << Item->toolTip(Column);
    }
    const auto* Editor = Part<QTableWidget>(AWindow, "ServConfig");
    Texts << Editor->horizontalHeaderItem(0)->text() << Editor->horizontalHeaderItem(1)->text();
    TTextDevice Chart;
    Part<QWidget>(AWindow, "HistoryChart")->render(&Chart);
    return Texts + Chart.Texts;
}

bool Cyrillic(QString AText)
{
    AText.remove(GUserName);
    return std::any_of(
        AText.begin(), AText.end(), [](QChar C) { return C.unicode() >= 0x400 && C.unicode() < 0x530; });
}

} // namespace

class TTestLanguage : public QObject {
    Q_OBJECT

private slots:
    void LanguageOfTheUsersList()
    {
        const std::pair<QStringList, TUiLanguage> Cases[] = {
            { { "C" }, TUiLanguage::ulRussian },
            { { "ru-RU", "ru-Cyrl-RU", "ru" }, TUiLanguage::ulRussian },
            { { "uk", "ru", "en" }, TUiLanguage::ulRussian },
            { { "en-US", "en" }, TUiLanguage::ulEnglish },
            { { "de-DE", "de" }, TUiLanguage::ulEnglish },
            { {}, TUiLanguage::ulEnglish },
        };
        for (const auto& [Languages, Expected] : Cases)
            QCOMPARE(UiLanguageOf(Languages), Expected);
        QCOMPARE(UiLanguageOf(QLocale::system().uiLanguages()),
            GEnglish ? TUiLanguage::ulEnglish : TUiLanguage::ulRussian);
    }

    // Started without a list file; a monitor of the user's with a failed https check selected,
    // its chart shown, and a web monitor with a password.
    void EveryTextInOneLanguage()
    {
        TWindowFixture F(nullptr);
        TfmMain& W = *F.Window;
        auto Failing = F.Add(GUserName.toStdString(), 1);
        Failing->Result = msError;
        Failing->Reason = "HTTP/1.1 500 Internal Server Error";
        Failing->CertNotAfter = UnixNow() + 3 * 86400 + 60;
        auto Web = std::make_shared<TWebMonitor>();
        Web->SetURL("https://operator:secret@example.test/");
        W.Monitors().push_back({ "Web", Web });
        W.RefreshList();
        F.Tick();
        QVERIFY(F.ShowActive());
        F.ClickRow(0);
        TSaveConfigDialog Dialog(&W);
        const QStringList Texts = WindowTexts(W)
            << TDBusNotifier::Body({ GUserName.toStdString(), false, "Request timed out.", 3 }, false)
            << Dialog.windowTitle()
            << QDialogButtonBox(QDialogButtonBox::Cancel).button(QDialogButtonBox::Cancel)->text();
        QVERIFY(Texts.contains(GUserName));
        QVERIFY(W.statusBar()->currentMessage().contains(QDir::current().absoluteFilePath("default.cfg")));
        QVERIFY(DateTimeText(EncodeDate(2024, 5, 17)).contains(QStringLiteral("2024")));
        const QString Status = F.List()->topLevelItem(0)->toolTip(2);
        const QString Name = F.List()->topLevelItem(1)->toolTip(0);
        if (GEnglish) {
            for (const QString& Text : Texts)
                QVERIFY2(!Cyrillic(Text), qPrintable(Text));
            QVERIFY(Texts.contains(QStringLiteral("Request timed out.\nChanges in the last minute: 3")));
            QVERIFY(Status.endsWith(QStringLiteral(" ms\n")
                + QString::fromStdString(
                    CertificateExpiryText({ Failing->CertNotAfter, Failing->CertNotAfter }, UnixNow()))));
            QCOMPARE(Name, QStringLiteral("Web\nWeb monitor: https://operator:***@example.test/"));
            return;
        }
        // The window's captions as they have always been, Qt's buttons in Russian, and the
        // texts Vardex adds in Russian too, the networking layer's reasons aside.
        for (const char* Caption : { "Монитор", "Загрузить...", "Сохранить", "Сохранить как...", "Выход",
                 "Сервисы", "Создать", "&PingMonitor", "WebMonitor", "Удалить", "Показать", "Имя сервиса",
                 "Посл. активность", "Статус", "Сохранение конфигурации...", "Последний час",
                 "Последние сутки", "сейчас", "Отмена", "Request timed out.\nИзменений за минуту: 3" })
            QVERIFY2(Texts.contains(QString::fromUtf8(Caption)), Caption);
        QVERIFY(QRegularExpression(
            QStringLiteral("^HTTP/1.1 500 Internal Server Error\nПоследняя проверка: \\d+ мс\n"
                           "Сертификат истекает через 3 дн., \\d{4}-\\d\\d-\\d\\d [0-9:]{8} UTC.$"))
                    .match(Status)
                    .hasMatch());
        QCOMPARE(Name, QStringLiteral("Web\nВеб-монитор: https://operator:***@example.test/"));
    }

    void ListProblemsButton()
    {
        TWindowFixture F("Name=A\r\nType=Odd\r\n\r\nName=B\r\nType=Odd\r\n");
        QVERIFY(F.Reports.empty());
        QCOMPARE(Part<QToolButton>(*F.Window, "ListProblems")->text(),
            GEnglish ? QStringLiteral("2 problems in the list default.cfg")
                     : QStringLiteral("Проблем в списке default.cfg: 2"));
    }
};

int main(int argc, char** argv)
{
    TApplication Application(argc, argv);
    TTestLanguage Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "TestLanguage.moc"
