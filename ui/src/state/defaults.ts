// The application state's records, their defaults and the demonstration content of the memory
// records. Key order matters: the stored JSON texts keep the order in which a record holds its
// keys, and the pages build new records by copying the current one.
import { OPENROUTER_ENDPOINT } from "../config";

export type Theme = "light" | "dark" | "system";

export interface AppSettings {
  autoLaunchClaude: boolean;
  /** Carried and stored; nothing reads it (the theme is the member `theme`). */
  displayMode: string;
  language: string;
  autoUpdate: boolean;
  autoStart: boolean;
}

/** An entry of the Models page's model list. */
export interface ModelEntry {
  id: string;
  name: string;
  description: string;
  provider: string;
}

export interface ApiConfig {
  provider: string;
  /** Held in memory and in the protected key store only, never in local storage. */
  apiKey: string;
  baseUrl: string;
  modelName: string;
  selectedModel: ModelEntry | null;
}

export interface NotificationSettings {
  claudeNotifications: boolean;
  taskCompletions: boolean;
}

/** Each member is whatever JSON value the user last saved on the Memory page. */
export interface MemoryData {
  project: unknown;
  personal: unknown;
}

export const DEFAULT_THEME: Theme = "system";

export const DEFAULT_APP_SETTINGS: AppSettings = {
  autoLaunchClaude: false,
  displayMode: "system",
  language: "en",
  autoUpdate: true,
  // Off, as launch at login is until it is asked for; the Settings page makes the flag follow the
  // launch-at-login service's answer.
  autoStart: false,
};

export const DEFAULT_API_CONFIG: ApiConfig = {
  provider: "openrouter",
  apiKey: "",
  baseUrl: OPENROUTER_ENDPOINT,
  modelName: "",
  selectedModel: null,
};

export const DEFAULT_NOTIFICATION_SETTINGS: NotificationSettings = {
  claudeNotifications: true,
  taskCompletions: false,
};

// Demonstration notes shown on the Memory page until the user saves something else; they are
// rebuilt on every page load and never stored.
export function demoMemoryData(): MemoryData {
  return {
    project: {
      what_claude_did:
        "基于桌面 Web 视图框架创建了名为 Tidewick 的桌面应用，核心模块包括首页、模型选择、用量统计和记忆管理。",
      how_implemented:
        "使用该桌面框架构建跨平台桌面应用，前端采用原生 HTML、CSS 和 JavaScript，页面导航通过脚本动态切换页面。",
      future_notes: [
        "图表数据目前为 mock 数据，需要接入真实 API",
        "模型切换仅为前端状态切换，需要实现后端逻辑",
        "热力图数据随机生成，需要对接实际使用记录",
        "深色模式通过系统偏好自动切换",
        "所有按钮点击事件需要对接实际功能实现",
      ],
      user_requirements: [
        "纯 UI Demo 项目，无需实现具体功能逻辑",
        "首页要简洁紧凑，去掉冗余标题",
        "热力图复用 GitHub 年度贡献图样式",
        "模型页面需要服务商下拉选择和模型列表",
      ],
    },
    personal: {
      user_preferences: "喜欢简洁直接的设计风格，不喜欢冗余的标题和说明文字。倾向于使用 emoji 图标增强视觉效果",
      work_habits: "习惯在命令行中工作，熟悉桌面框架、npm 等开发工具。重视代码质量和项目结构，喜欢模块化开发。",
      communication_style: "沟通简洁高效，直接指出需求和问题。对实现效果有明确预期，善于用参考图片说明需求",
      technical_background: "具备前端开发经验，熟悉现代 Web 技术。了解桌面应用框架，追求专业的视觉呈现效果。",
    },
  };
}
