// The Models page: installs the Claude Code Router, takes the OpenRouter API key, points Claude
// Code at one of the listed models through the local router or back at the official service, and
// starts Claude Code afresh after every successful switch so that the new settings take effect.
import { useEffect, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { toast } from "sonner";

import {
  checkCcrInstalled,
  installCcr,
  launchClaudeCode,
  switchToClaudeOfficialMode,
  updateClaudeSettingsForCcr,
} from "../../commands";
import { OPENROUTER_ENDPOINT } from "../../config";
import { useAppContext } from "../../state/AppProvider";
import type { ApiConfig, ModelEntry } from "../../state/defaults";
import { CheckCircleIcon, EyeIcon, EyeOffIcon, InstallIcon } from "./icons";
import { manualStepsDescription, manualStepsScript } from "./manualInstall";
import { MODEL_LIST } from "./modelList";

/** Delay between a successful switch and the new start of Claude Code. */
export const RELAUNCH_DELAY_MS = 500;
/** How long the install-failure toast with the manual steps stays. */
export const INSTALL_FAILED_TOAST_MS = 10_000;

// These two texts are the same in every language.
const CCR_MISSING_TITLE = "CCR Not Installed";
const CCR_MISSING_DESC = 'Please install CCR first to use OpenRouter models. Click the "Install CCR" button above.';

// Starts Claude Code again shortly after a switch. The timer belongs to no component: the launch
// happens even when the user has left the page in the meantime.
function relaunchClaudeCode(t: TFunction): void {
  setTimeout(() => {
    launchClaudeCode().catch((error: unknown) => {
      console.error("Failed to reopen Claude Code:", error);
      toast.error(t("models.reopenFailed", { error: String(error) }));
    });
  }, RELAUNCH_DELAY_MS);
}

// Writes the manual steps to the web view's own clipboard without waiting for it; a write that
// fails (or a clipboard the web view does not offer) changes nothing the user sees.
function copyManualSteps(text: string): void {
  try {
    void navigator.clipboard.writeText(text).catch(() => {});
  } catch {
    // no clipboard interface in this web view
  }
}

/** One labelled input of the API block. */
function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="input-group">
      <label className="input-label" htmlFor={id}>
        {label}
      </label>
      {children}
    </div>
  );
}

export function ModelsPage() {
  const { t } = useTranslation();
  const { apiConfig, setApiConfig } = useAppContext();

  // What the inputs show and edit; typed text stays here until a model is used.
  const [form, setForm] = useState<ApiConfig>(() => apiConfig);
  const [keyVisible, setKeyVisible] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [checking, setChecking] = useState(true);

  // The stored key is read from the key store after start and may arrive after the page has
  // mounted: an empty key field takes it then. Later changes of the stored record never flow back.
  const storedKey = apiConfig.apiKey;
  useEffect(() => {
    if (typeof storedKey !== "string" || storedKey === "") return;
    setForm((current) => (current.apiKey === "" ? { ...current, apiKey: storedKey } : current));
  }, [storedKey]);

  // The router check of this mount; the status row shows once it has answered either way.
  useEffect(() => {
    checkCcrInstalled()
      .then(
        (answer) => setInstalled(answer === true),
        (error: unknown) => console.error("Failed to check CCR installation:", error),
      )
      .finally(() => setChecking(false));
  }, []);

  const install = () => {
    setInstalling(true);
    toast.info(t("models.installingCcr"), { description: t("models.installingCcrDesc") });
    installCcr()
      .then(
        (message) => {
          toast.success(t("models.ccrInstallSuccess"), { description: message });
          setInstalled(true);
        },
        (error: unknown) => {
          console.error("Failed to install CCR:", error);
          // The command's own error text is not shown: the user gets the steps to do it by hand.
          const script = manualStepsScript(t);
          toast.error(t("models.ccrInstallFailedTitle"), {
            description: manualStepsDescription(t),
            duration: INSTALL_FAILED_TOAST_MS,
            // Keeps the description's line breaks and the commands' indentation.
            style: { whiteSpace: "pre-wrap" },
            action: {
              label: t("models.copyCommand"),
              onClick: () => {
                copyManualSteps(script);
                toast.success(t("models.commandCopied"));
              },
            },
          });
        },
      )
      .finally(() => setInstalling(false));
  };

  const applyModel = (model: ModelEntry) => {
    if (form.apiKey.trim() === "") {
      toast.error(t("models.apiKeyRequired"), { description: t("models.pleaseSetApiKeyFirst") });
      return;
    }
    if (!installed) {
      toast.error(CCR_MISSING_TITLE, { description: CCR_MISSING_DESC });
      return;
    }
    // Stored before the command is sent: the entry reads "Using" at once, and the typed key is
    // saved with the record. Rendered at once, so that the state writes the record and hands the
    // key to the key store before the command goes out.
    flushSync(() => setApiConfig({ ...form, selectedModel: model }));
    updateClaudeSettingsForCcr({ apiKey: form.apiKey, baseUrl: form.baseUrl, modelName: model.id }).then(
      () => {
        toast.success(t("models.modelSwitched", { name: model.name }), {
          description: t("models.reopeningClaude"),
        });
        relaunchClaudeCode(t);
      },
      (error: unknown) => {
        console.error("Failed to save model selection:", error);
        toast.error(t("models.saveModelFailed", { error: String(error) }));
      },
    );
  };

  const switchToOfficial = () => {
    switchToClaudeOfficialMode().then(
      () => {
        // The stored record, not the form copy: a key typed since the last use press is not saved.
        setApiConfig((stored) => ({ ...stored, selectedModel: null }));
        toast.success(t("models.switchedToOfficialMode"), { description: t("models.reopeningClaude") });
        relaunchClaudeCode(t);
      },
      (error: unknown) => {
        console.error("Failed to switch to official mode:", error);
        toast.error(t("models.switchToOfficialModeFailed", { error: String(error) }));
      },
    );
  };

  const selectedId = apiConfig.selectedModel?.id;
  const official = apiConfig.selectedModel == null;
  const custom = form.provider === "custom";

  return (
    <div id="page-models" className="page active">
      <h1 tabIndex={-1}>{t("models.title")}</h1>

      {!checking &&
        (installed ? (
          <div className="ccr-status installed">
            <CheckCircleIcon />
            <span>{t("models.ccrInstalled")}</span>
          </div>
        ) : (
          <div className="ccr-status not-installed">
            <InstallIcon />
            <span>{t("models.ccrNotInstalled")}</span>
            <button type="button" className="install-ccr-btn" onClick={install} disabled={installing}>
              {installing ? t("models.installing") : t("models.installCcr")}
            </button>
          </div>
        ))}

      <div className="provider-selector">
        <label htmlFor="provider-dropdown">{t("models.provider")}</label>
        <select
          id="provider-dropdown"
          className="provider-dropdown"
          value={form.provider ?? ""}
          onChange={(e) => setForm({ ...form, provider: e.target.value })}
        >
          <option value="openrouter">{t("models.openrouter")}</option>
        </select>
        <div className="config-actions">
          <button
            type="button"
            className={official ? "official-mode-btn active" : "official-mode-btn"}
            onClick={switchToOfficial}
          >
            {t("models.useOfficialMode")}
          </button>
        </div>
      </div>

      <div className="api-config">
        <Field id="api-key" label={t("models.apiKey")}>
          <div className="password-input-wrapper">
            <input
              id="api-key"
              className="api-input"
              type={keyVisible ? "text" : "password"}
              placeholder={t("models.apiKeyPlaceholder")}
              value={form.apiKey ?? ""}
              onChange={(e) => setForm({ ...form, apiKey: e.target.value })}
              autoComplete="off"
              spellCheck={false}
            />
            <button
              type="button"
              className="toggle-password-btn"
              title={keyVisible ? t("models.hide") : t("models.show")}
              aria-label={keyVisible ? t("models.hide") : t("models.show")}
              onClick={() => setKeyVisible(!keyVisible)}
            >
              {keyVisible ? <EyeIcon /> : <EyeOffIcon />}
            </button>
          </div>
        </Field>
        <Field id="base-url" label={t("models.baseUrl")}>
          <input
            id="base-url"
            className="api-input"
            type="text"
            readOnly
            value={form.baseUrl ?? ""}
            placeholder={OPENROUTER_ENDPOINT}
          />
        </Field>
        {custom && (
          <Field id="model-name" label={t("models.modelName")}>
            <input
              id="model-name"
              className="api-input"
              type="text"
              placeholder={t("models.modelNamePlaceholder")}
              value={form.modelName ?? ""}
              onChange={(e) => setForm({ ...form, modelName: e.target.value })}
            />
          </Field>
        )}
      </div>

      {!custom && (
        <div className="models-list">
          {MODEL_LIST.map((model) => {
            const inUse = model.id === selectedId;
            return (
              <div key={model.id} className="model-item">
                <div className="model-info">
                  <h3 className="model-name">{model.name}</h3>
                  <p className="model-desc">{model.description}</p>
                </div>
                {/* Twelve buttons read alike; the name a screen reader gives each adds its model. */}
                <button
                  type="button"
                  className={inUse ? "model-use-btn active" : "model-use-btn"}
                  aria-label={
                    inUse
                      ? t("models.usingModelNamed", { name: model.name })
                      : t("models.useModelNamed", { name: model.name })
                  }
                  disabled={inUse}
                  onClick={() => applyModel(model)}
                >
                  {inUse ? t("models.usingModel") : t("models.useModel")}
                </button>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
