/*
 * Builds the dialog's widgets in code at fixed positions and wires each control's user event to
 * the matching ConnectChoice handler, always followed by sync(), which copies the choice's state
 * back into the widgets. The widgets hold no state of their own: the choice decides, the dialog
 * mirrors. The script list is copied into CboTarget once, while the dialog is built, so the choice
 * must be filled before; a final sync() then shows its selection and protocol.
 */
#include "FrmZEVA.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>

namespace relay {

namespace {

// Positions and sizes are kept in twips; 15 twips make one pixel.
QRect twips(int left, int top, int width, int height) { return QRect(left / 15, top / 15, width / 15, height / 15); }

// Widgets are created as children of parent, so Qt deletes them with the dialog; the object name
// keeps the control's name for lookups and tests.
template <typename W>
W* place(QWidget* parent, const char* name, const QRect& at) {
    auto* w = new W(parent);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(at);
    return w;
}

} // namespace

FrmZEVA::FrmZEVA(ConnectChoice& choice, QWidget* parent) : QDialog(parent), m_choice(choice) {
    setObjectName(QStringLiteral("FrmZEVA"));
    setWindowTitle(QStringLiteral("スクリプトへの接続"));
    setModal(true);
    setFont(QFont(QStringLiteral("ＭＳ ゴシック"), 9));
    // Integer division drops remainders: 6855 by 2985 twips gives a fixed 457 by 199 pixel window.
    setFixedSize(twips(0, 0, 6855, 2985).size());

    m_option3 = place<QRadioButton>(this, "Option3", twips(180, 420, 3975, 195));
    m_option3->setText(QStringLiteral("『KTW2』に対応したすべての付箋に接続"));
    m_option4 = place<QRadioButton>(this, "Option4", twips(180, 660, 3975, 255));
    m_option4->setText(QStringLiteral("接続するスクリプトを選択"));

    m_frame2 = place<QGroupBox>(this, "Frame2", twips(120, 1080, 6555, 1755));
    // Label1, CboTarget and Frame1 sit inside Frame2, so their positions count from its corner and
    // hiding Frame2 hides the protocol buttons too.
    m_label1 = place<QLabel>(m_frame2, "Label1", twips(180, 180, 3915, 255));
    m_label1->setText(QStringLiteral("接続するスクリプトを選択してください。"));
    m_cboTarget = place<QComboBox>(m_frame2, "CboTarget", twips(120, 360, 6375, 300));
    m_cboTarget->setEditable(false);
    m_frame1 = place<QGroupBox>(m_frame2, "Frame1", twips(120, 720, 4935, 915));
    m_frame1->setTitle(QStringLiteral("接続プロトコル"));
    m_option1 = place<QRadioButton>(m_frame1, "Option1", twips(300, 300, 4395, 195));
    m_option1->setText(QStringLiteral("『KTW2』で接続(KTW/2.0 対応スクリプトのみ)"));
    m_option2 = place<QRadioButton>(m_frame1, "Option2", twips(300, 540, 2775, 195));
    m_option2->setText(QStringLiteral("『KTW』で接続"));

    m_cmdConnect = place<QPushButton>(this, "CmdConnect", twips(5400, 180, 1215, 375));
    m_cmdConnect->setText(QStringLiteral("接続"));
    // With auto-default off on both buttons, focus on Cancel never makes it the default, so Enter
    // always goes to Connect.
    m_cmdConnect->setAutoDefault(false);
    // Enter connects, as the dialog's main button.
    m_cmdConnect->setDefault(true);
    m_cmdCancel = place<QPushButton>(this, "CmdCancel", twips(5400, 600, 1215, 375));
    m_cmdCancel->setText(QStringLiteral("ｷｬﾝｾﾙ"));
    m_cmdCancel->setAutoDefault(false);

    // One group per pair, so choosing a protocol never unchecks the mode option and the other way
    // round.
    m_modeGroup = new QButtonGroup(this);
    m_modeGroup->addButton(m_option3);
    m_modeGroup->addButton(m_option4);
    m_protocolGroup = new QButtonGroup(this);
    m_protocolGroup->addButton(m_option1);
    m_protocolGroup->addButton(m_option2);

    m_cboTarget->addItems(m_choice.items());

    // clicked, not toggled: a click applies its option's effect even on the
    // option already selected. Arrow keys that
    // move between the options click the one they reach, so they count too;
    // sync() sets the checked state without a click.
    connect(m_option1, &QRadioButton::clicked, this, [this] { optionClicked(&ConnectChoice::Option1_Click); });
    connect(m_option2, &QRadioButton::clicked, this, [this] { optionClicked(&ConnectChoice::Option2_Click); });
    connect(m_option3, &QRadioButton::clicked, this, [this] { optionClicked(&ConnectChoice::Option3_Click); });
    connect(m_option4, &QRadioButton::clicked, this, [this] { optionClicked(&ConnectChoice::Option4_Click); });
    // activated comes only from the user, not from setCurrentIndex in sync().
    connect(m_cboTarget, &QComboBox::activated, this, [this](int index) {
        m_choice.CboTarget_Click(index);
        sync();
    });
    connect(m_cmdConnect, &QPushButton::clicked, this, [this] {
        m_choice.CmdConnect_Click();
        sync();
        // Connecting to one script with nothing selected leaves the choice open, so the dialog
        // stays up.
        if (m_choice.closed())
            accept();
    });
    connect(m_cmdCancel, &QPushButton::clicked, this, [this] {
        m_choice.CmdCancel_Click();
        // The base reject, not the override: Cancel has already settled the outcome and only needs
        // the dialog closed.
        QDialog::reject();
    });

    sync();
}

// The pointer to member lets the four option buttons share one forward-then-mirror path.
void FrmZEVA::optionClicked(void (ConnectChoice::*handler)()) {
    (m_choice.*handler)();
    sync();
}

void FrmZEVA::reject() {
    m_choice.CloseBox();
    QDialog::reject();
}

void FrmZEVA::sync() {
    // The blockers keep the mirrored checks and index from emitting signals while the widgets are
    // brought in line.
    const QSignalBlocker b1(m_option1), b2(m_option2), b3(m_option3), b4(m_option4), b5(m_cboTarget);
    const bool ktw2 = m_choice.protocolButton() == ConnectChoice::Protocol::Ktw2;
    (ktw2 ? m_option1 : m_option2)->setChecked(true);
    const bool all = m_choice.mode() == ConnectChoice::Mode::AllScripts;
    (all ? m_option3 : m_option4)->setChecked(true);
    m_frame2->setVisible(m_choice.frame2Visible());
    // An index of -1 shows no selection in the combo box.
    m_cboTarget->setCurrentIndex(m_choice.selectedIndex());
}

} // namespace relay
