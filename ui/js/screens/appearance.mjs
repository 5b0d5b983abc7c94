// The account's look: loading it onto the avatar and the profile's skin,
// cape and model controls that change it.
import { createAppearanceLoader } from "../appearance-flow.mjs";
import { createModelMenu } from "../model-menu.mjs";
import { setAppearance } from "../vendor/avatar.js";
import { $, currentUuid, isObject, sameAccount, shared, state } from "../state.mjs";

const DEFAULT_SKIN_PICTURE = "assets/brand/default-skin.png";
const TEXTURE_LIMIT = 131072;
export const WAIT_APPEARANCE = "Дождитесь сохранения внешности.";
const APPEARANCE_BUTTONS = ["skin-upload", "skin-reset", "cape-upload", "cape-reset", "skin-model", "password-dialog-open"];

const lookOf = (reply) => (isObject(reply) ? reply : {});
const pictureOf = (value) => (typeof value === "string" && value !== "" ? value : null);
const knownModel = (value) => (value === "slim" ? "slim" : "classic");

function base64Of(buffer) {
  const bytes = new Uint8Array(buffer);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// `page` gives the bridge, the toast and the avatar's screen rule.
export function createAppearance(page) {
  const { invoke, message, toast } = page;
  const modelMenu = createModelMenu($("skin-model"), $("model-menu"), (model) => changeModel(model));

  // Buttons that need the account's own skin or cape.
  function textureResetButtons() {
    const profile = isObject(state.profile) ? state.profile : {};
    const noSkin = pictureOf(profile.skinUrl) === null;
    $("skin-model").disabled = shared.profileBusy || noSkin;
    $("skin-reset").disabled = shared.profileBusy || noSkin;
    $("cape-reset").disabled = shared.profileBusy || pictureOf(profile.capeUrl) === null;
  }

  function commitAppearance(reply) {
    const look = lookOf(reply);
    state.appearance = look;
    state.appearanceReady = true;
    page.updateActor();
    const skin = pictureOf(look.skinData);
    const cape = pictureOf(look.capeData);
    $("skin-texture").src = skin ?? DEFAULT_SKIN_PICTURE;
    if (cape) $("cape-texture").src = cape;
    else $("cape-texture").removeAttribute("src");
    $("cape-texture").hidden = cape === null;
    $("cape-empty").hidden = cape !== null;
    let size = "Стандартный скин";
    if (look.defaultSkin !== null && look.defaultSkin !== undefined) {
      size = `Стандартный скин · ${look.defaultSkin === "alex" ? "Алекс" : "Стив"}`;
    } else if (skin) {
      size = "Свой скин · PNG";
    }
    $("skin-size").textContent = size;
    modelMenu.set(knownModel(look.model));
    textureResetButtons();
  }

  const appearanceLoader = createAppearanceLoader(
    currentUuid,
    () => invoke("qv_appearance"),
    (reply) => {
      const look = lookOf(reply);
      return setAppearance({
        skinData: pictureOf(look.skinData),
        capeData: pictureOf(look.capeData),
        model: knownModel(look.model),
      });
    },
    commitAppearance,
  );

  // Resolves true once the account's look is committed; false when a newer
  // load or a sign-out made this one stale.
  function appearance() {
    return appearanceLoader.run();
  }

  function setAppearanceButtons(disabled) {
    for (const id of APPEARANCE_BUTTONS) $(id).disabled = disabled;
  }

  // Runs one appearance change (texture or model) under the busy flag; the
  // request's reply becomes the profile and the new look is loaded.
  async function appearanceChange(request, notice, onFailure) {
    const epoch = shared.accountEpoch;
    const uuid = currentUuid();
    shared.profileBusy = true;
    setAppearanceButtons(true);
    try {
      const reply = await request();
      if (sameAccount(epoch, uuid) && isObject(reply)) {
        state.profile = reply;
        await appearance();
        if (epoch === shared.accountEpoch) $("profile-notice").textContent = notice;
      }
    } catch (error) {
      if (epoch === shared.accountEpoch) onFailure(message(error));
    } finally {
      shared.profileBusy = false;
      setAppearanceButtons(false);
      textureResetButtons();
    }
  }

  function texture(kind, file, reset = false) {
    if (shared.profileBusy) {
      toast(WAIT_APPEARANCE);
      return Promise.resolve();
    }
    if (state.playing) {
      toast("Завершите игру перед изменением внешности.");
      return Promise.resolve();
    }
    const skin = kind === "skin";
    const notice = reset ? (skin ? "Скин сброшен." : "Плащ сброшен.") : (skin ? "Новый скин применён." : "Новый плащ применён.");
    return appearanceChange(async () => {
      let data = null;
      if (file) {
        if (file.size > TEXTURE_LIMIT) throw new Error("PNG должен быть не больше 128 КБ.");
        data = base64Of(await file.arrayBuffer());
      }
      return invoke("qv_texture", { kind, data, model: $("skin-model").value, reset });
    }, notice, (failure) => {
      $("profile-notice").textContent = failure;
      toast(failure);
    });
  }

  function changeModel() {
    const back = () => modelMenu.set(knownModel(isObject(state.profile) ? state.profile.model : undefined));
    if (shared.profileBusy) {
      back();
      toast(WAIT_APPEARANCE);
      return Promise.resolve();
    }
    return appearanceChange(() => invoke("qv_model", { model: $("skin-model").value }), "Модель скина изменена.",
      (failure) => {
        back();
        toast(failure);
      });
  }

  for (const kind of ["skin", "cape"]) {
    const input = $(`${kind}-file`);
    $(`${kind}-upload`).addEventListener("click", () => input.click());
    $(`${kind}-reset`).addEventListener("click", () => texture(kind, null, true));
    input.addEventListener("change", () => {
      const file = input.files?.[0];
      input.value = "";
      if (file) texture(kind, file);
    });
  }

  return {
    load: appearance,
    invalidate: () => appearanceLoader.invalidate(),
    closeModelMenu: () => modelMenu.close(),
  };
}
