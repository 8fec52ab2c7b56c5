#pragma once
// The connection dialog: pick one script of the LIST reply, or all scripts
// that speak KTW2, and the protocol for a single script. The widgets only
// mirror a ConnectChoice and forward the user's actions to it.

#include "ConnectChoice.h"

#include <QDialog>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace relay {

class FrmZEVA final : public QDialog {
    Q_OBJECT
public:
    // Shows the choice as it stands (filled, first item selected).
    explicit FrmZEVA(ConnectChoice& choice, QWidget* parent = nullptr);

    // Esc and the close box: close without further action.
    void reject() override;

private:
    void sync();
    void optionClicked(void (ConnectChoice::*handler)());

    ConnectChoice& m_choice;
    QRadioButton* m_option1 = nullptr;
    QRadioButton* m_option2 = nullptr;
    QRadioButton* m_option3 = nullptr;
    QRadioButton* m_option4 = nullptr;
    QButtonGroup* m_modeGroup = nullptr;
    QButtonGroup* m_protocolGroup = nullptr;
    QGroupBox* m_frame1 = nullptr;
    QGroupBox* m_frame2 = nullptr;
    QLabel* m_label1 = nullptr;
    QComboBox* m_cboTarget = nullptr;
    QPushButton* m_cmdConnect = nullptr;
    QPushButton* m_cmdCancel = nullptr;
};

} // namespace relay
